#include "survey.h"

SurveyMode strongest_mode() {
    SurveyMode strongest = survey_modes().front();
    for (const SurveyMode& mode : survey_modes()) {
        if ((mode.bits & supported_flush_bits()) == mode.bits) strongest = mode;
    }
    return strongest;
}

std::vector<ModeResult> survey_modes_on_units(const std::vector<Unit>& units) {
    std::vector<ModeResult> results;
    for (const SurveyMode& mode : survey_modes()) {
        ModeResult result{mode, false, false, 0, {}};
        // Setting a bit the processor lacks would fault.
        result.settable = (mode.bits & supported_flush_bits()) == mode.bits;
        if (result.settable) {
            result.read_back = under_probe_mode(mode.bits, [] { return read_fp_mode(); });
            result.register_keeps = (result.read_back & kFlushDenormals) == mode.bits;
            for (const Unit& unit : units) {
                UnitResult cell{&unit, {}, {}, documented(unit.governance, mode.bits)};
                run_probe(unit, mode.bits, &cell.bits);
                cell.measured = judge(cell.bits, unit.single_precision);
                result.units.push_back(cell);
            }
        }
        results.push_back(result);
    }
    return results;
}

namespace {

// The multiplication timed under the probe register value with these bits.
double time_under(FpModeBits bits, double a, double b) {
    return under_probe_mode(bits, [&] { return nanoseconds_per_multiplication(a, b, kCostMultiplications, kCostRounds); });
}

Timing timing(const SurveyMode& on, double a, double b) { return Timing{time_under(0, a, b), time_under(on.bits, a, b)}; }

} // namespace

Cost measure_cost(const SurveyMode& on) {
    Cost cost{cost_unit_name(), on.name, kCostMultiplications, kCostRounds, {}, {}, {}};
    timing(on, 1.5, 1.25); // once to warm up: the first rounds may find the processor's clock still low
    cost.normal = timing(on, 1.5, 1.25);
    cost.denormal_operand = timing(on, 0x1p-1023, 4.0); // a normal result
    cost.denormal_result = timing(on, 0x1p-1022, 0.5);  // normal operands
    return cost;
}

bool as_documented(const ModeResult& mode) {
    if (!mode.settable) return true; // nothing to hold against the manual
    if (!mode.register_keeps) return false;
    for (const UnitResult& unit : mode.units) {
        if (unit.measured != unit.expected) return false;
    }
    return true;
}

bool as_documented(const Survey& survey) {
    for (const ModeResult& mode : survey.modes) {
        if (!as_documented(mode)) return false;
    }
    return true;
}
