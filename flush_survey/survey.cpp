#include "survey.h"

#include <algorithm>

SurveyMode strongest_mode() {
    SurveyMode strongest = survey_modes().front();
    for (const SurveyMode& mode : survey_modes()) {
        const bool for_double = (mode.bits & kFlushDenormals) == mode.bits; // not FZ16
        if (for_double && (mode.bits & supported_flush_bits()) == mode.bits) strongest = mode;
    }
    return strongest;
}

namespace {

// Every flushing bit a surveyed mode sets.
FpModeBits surveyed_bits() {
    FpModeBits bits = 0;
    for (const SurveyMode& mode : survey_modes()) bits |= mode.bits;
    return bits;
}

} // namespace

std::vector<ModeResult> survey_modes_on_units(const std::vector<Unit>& units) {
    std::vector<ModeResult> results;
    for (const SurveyMode& mode : survey_modes()) {
        ModeResult result{mode, false, false, 0, {}};
        // Setting a bit the processor lacks would fault.
        result.settable = (mode.bits & supported_flush_bits()) == mode.bits;
        if (result.settable) {
            result.read_back = under_probe_mode(mode.bits, [] { return read_fp_mode(); });
            result.register_keeps = (result.read_back & surveyed_bits()) == mode.bits;
            // Where the register dropped bits (valgrind keeps none), the cells
            // are held to the bits it kept: the mode's loss is the deviation,
            // not what a unit does without it.
            const FpModeBits in_force = result.register_keeps ? mode.bits : (result.read_back & surveyed_bits());
            for (const Unit& unit : units) {
                UnitResult cell{&unit, {}, {}, false, {}};
                run_probe(unit, mode.bits, &cell.bits);
                cell.measured = judge(cell.bits, unit);
                const std::optional<Cell> expected = documented(unit, cell.bits, in_force);
                cell.in_manual = expected.has_value();
                if (expected) cell.expected = *expected;
                result.units.push_back(cell);
            }
        }
        results.push_back(result);
    }
    return results;
}

namespace {

// One round of the operation, in nanoseconds per operation, under the
// probe register value with these bits; negative where the unit lacks it.
double one_round(FpModeBits bits, Operation operation, const TimedOperands& operands) {
    return under_probe_mode(bits, [&] { return nanoseconds_per_operation(operation, operands, kCostMultiplications, 1); });
}

Rounds rounds_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    if (times.empty() || times.front() < 0) return {-1, -1};
    return {times.front(), times[(times.size() - 1) / 2]};
}

// The operands of each timed operation: normal ones, a denormal operand with
// a normal result, and normal operands with a denormal result.
struct CostOperands {
    TimedOperands normal, denormal_operand, denormal_result;
    bool has_denormal_result;
};

CostOperands cost_operands(Operation operation) {
    switch (operation) {
    case Operation::add:
        return {{1.5, 1.25, 0}, {0x1p-1023, 0x1p-1023, 0}, {0x1.8p-1022, -0x1p-1022, 0}, true};
    case Operation::divide:
        return {{1.5, 1.25, 0}, {0x1p-1023, 0.25, 0}, {0x1p-1022, 2.0, 0}, true};
    case Operation::sqrt:
        return {{1.5, 0, 0}, {0x1p-1024, 0, 0}, {}, false};
    case Operation::fma:
        return {{1.5, 1.25, 0.5}, {0x1p-1023, 4.0, 0}, {0x1p-1022, 1.5, -0x1p-1022}, true};
    default:
        break;
    }
    return {{1.5, 1.25, 0}, {0x1p-1023, 4.0, 0}, {0x1p-1022, 0.5, 0}, true};
}

// The operation's cases, timed round after round in turn, each under both
// modes: a stretch of load or a change of clock then falls on all of them
// alike, not on one case's rounds alone, and shows in each one's spread.
OperationCost time_operation(const SurveyMode& on, Operation operation) {
    const CostOperands operands = cost_operands(operation);
    const TimedOperands* cases[] = {&operands.normal, &operands.denormal_operand,
                                    operands.has_denormal_result ? &operands.denormal_result : nullptr};
    std::vector<double> times[3][2]; // by case, off and on
    for (int round = 0; round < kCostRounds; ++round) {
        for (int c = 0; c < 3; ++c) {
            if (!cases[c]) continue;
            times[c][0].push_back(one_round(0, operation, *cases[c]));
            times[c][1].push_back(one_round(on.bits, operation, *cases[c]));
        }
    }
    OperationCost timed{operation, {}, {}, {{-1, -1}, {-1, -1}}};
    Timing* timings[] = {&timed.normal, &timed.denormal_operand, &timed.denormal_result};
    for (int c = 0; c < 3; ++c) {
        if (cases[c]) *timings[c] = Timing{rounds_of(times[c][0]), rounds_of(times[c][1])};
    }
    return timed;
}

} // namespace

Ratio ratio_to_normal(const Rounds& time, const Rounds& normal) {
    if (time.fastest < 0 || normal.fastest <= 0) return Ratio{-1, -1, -1, false};
    // Each spread is taken as at least kNoiseFloor of the fastest: rounds
    // that agree closely still differ that much from one run to the next
    // (code placement, the clock), which is no cost of the operand.
    const double time_slow = std::max(time.median, time.fastest * (1 + kNoiseFloor));
    const double normal_slow = std::max(normal.median, normal.fastest * (1 + kNoiseFloor));
    const double low = time.fastest / normal_slow, high = time_slow / normal.fastest;
    return Ratio{time.fastest / normal.fastest, low, high, low <= 1 && 1 <= high};
}

Cost measure_cost(const SurveyMode& on) {
    // Under no mode throughout: on 32-bit ARM each comparison of times
    // writes FPSCR's condition flags, which are put back here with the rest.
    return under_probe_mode(0, [&on] {
        Cost cost{cost_unit_name(), on.name, kCostMultiplications, kCostRounds, {}, {}, {}, {}};
        // Once to warm up: the first rounds may find the processor's clock still low.
        for (int round = 0; round < kCostRounds; ++round) {
            one_round(0, Operation::multiply, cost_operands(Operation::multiply).normal);
        }
        for (Operation operation : kCostOperations) {
            if (one_round(0, operation, cost_operands(operation).normal) < 0) continue; // the unit lacks it
            cost.operations.push_back(time_operation(on, operation));
        }
        const OperationCost& multiply = cost.operations.front();
        cost.normal = multiply.normal;
        cost.denormal_operand = multiply.denormal_operand;
        cost.denormal_result = multiply.denormal_result;
        return cost;
    });
}

bool as_documented(const ModeResult& mode) {
    if (!mode.settable) return true; // nothing to hold against the manual
    if (!mode.register_keeps) return false;
    for (const UnitResult& unit : mode.units) {
        if (unit.in_manual && unit.measured != unit.expected) return false;
    }
    return true;
}

bool as_documented(const Survey& survey) {
    for (const ModeResult& mode : survey.modes) {
        if (!as_documented(mode)) return false;
    }
    return true;
}
