#include "survey.h"

#include <cstdint>
#include <cstring>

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

// The operation timed under the probe register value with these bits.
double time_under(FpModeBits bits, Operation operation, const TimedOperands& operands) {
    return under_probe_mode(bits, [&] {
        return nanoseconds_per_operation(operation, operands, kCostMultiplications, kCostRounds);
    });
}

Timing timing(const SurveyMode& on, Operation operation, const TimedOperands& operands) {
    return Timing{time_under(0, operation, operands), time_under(on.bits, operation, operands)};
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

// Whether a time is negative, from its sign bit: on 32-bit ARM a
// floating-point comparison writes FPSCR's condition flags, and here the
// register has been put back.
bool negative(double time) {
    std::uint64_t bits;
    std::memcpy(&bits, &time, sizeof bits);
    return (bits >> 63) != 0;
}

} // namespace

Cost measure_cost(const SurveyMode& on) {
    Cost cost{cost_unit_name(), on.name, kCostMultiplications, kCostRounds, {}, {}, {}, {}};
    // Once to warm up: the first rounds may find the processor's clock still low.
    timing(on, Operation::multiply, cost_operands(Operation::multiply).normal);
    for (Operation operation : kCostOperations) {
        const CostOperands operands = cost_operands(operation);
        OperationCost timed{operation, timing(on, operation, operands.normal), {-1, -1}, {-1, -1}};
        if (negative(timed.normal.off)) continue; // the unit lacks it
        timed.denormal_operand = timing(on, operation, operands.denormal_operand);
        if (operands.has_denormal_result) timed.denormal_result = timing(on, operation, operands.denormal_result);
        cost.operations.push_back(timed);
    }
    const OperationCost& multiply = cost.operations.front();
    cost.normal = multiply.normal;
    cost.denormal_operand = multiply.denormal_operand;
    cost.denormal_result = multiply.denormal_result;
    return cost;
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
