#include "report.h"

#include "json_text.h"

#include <cinttypes>
#include <string>

namespace {

const char* word(Answer answer) {
    switch (answer) {
    case Answer::yes:
        return "yes";
    case Answer::no:
        return "no";
    case Answer::odd:
        break;
    }
    return "odd";
}

const char* json_value(Answer answer) {
    switch (answer) {
    case Answer::yes:
        return "true";
    case Answer::no:
        return "false";
    case Answer::odd:
        break;
    }
    return "null";
}

// A table cell: the answer, starred where the manual says otherwise.
std::string cell_text(Answer measured, Answer expected) {
    return std::string(word(measured)) + (measured != expected ? "*" : "");
}

// A ratio to the normal case, or a negative number where there is none.
double ratio(double value, double normal) { return normal > 0 ? value / normal : -1; }

std::string ratio_text(double value) {
    if (value < 0) return "unmeasured";
    char text[32];
    std::snprintf(text, sizeof text, value >= 10 ? "%.0fx" : "%.1fx", value);
    return text;
}

// A register or a bit pattern, in hexadecimal with at least `digits` digits.
std::string hex(std::uint64_t value, int digits = 8) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
    return text;
}

// A probe's three patterns, each as wide as the unit's precision.
std::string probe_bits_text(const UnitResult& unit, const char* separator) {
    const int digits = unit.unit->single_precision ? 8 : 16;
    return hex(unit.bits.denormal_result, digits) + separator + hex(unit.bits.denormal_operand, digits) + separator +
           hex(unit.bits.compared_equal, 1);
}

std::string json_number(double value) {
    if (value < 0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

void write_deviations(std::FILE* out, const ModeResult& mode, int* count) {
    if (!mode.register_keeps) {
        std::fprintf(out, "deviation: %s: the register read back %s after %s was written\n", mode.mode.name,
                     hex(mode.read_back).c_str(), hex(probe_register_value(mode.mode.bits)).c_str());
        ++*count;
    }
    struct Column {
        const char* what;
        Answer Cell::*answer;
    };
    const Column columns[] = {{"flushes results", &Cell::flushes_results},
                              {"zeroes operands", &Cell::zeroes_operands},
                              {"compares as zero", &Cell::compares_as_zero}};
    for (const UnitResult& unit : mode.units) {
        for (const Column& column : columns) {
            const Answer measured = unit.measured.*column.answer, expected = unit.expected.*column.answer;
            if (measured == expected) continue;
            std::fprintf(out, "deviation: %s on %s: %s %s, documented %s (probe bits %s)\n", mode.mode.name,
                         unit.unit->name, column.what, word(measured), word(expected),
                         probe_bits_text(unit, " ").c_str());
            ++*count;
        }
    }
}

void write_reach_line(std::FILE* out, const char* what, const ReachValue& value) {
    if (!value.measured) {
        std::fprintf(out, "  %-16s not measured: %s\n", what, value.reason.c_str());
    } else {
        std::fprintf(out, "  %-16s %s\n", what, value.in_force ? "in force" : "not in force");
    }
}

// The cell's three answers, as members of an object.
void write_cell_members(std::FILE* out, const Cell& cell) {
    std::fprintf(out, "\"flushes_results\": %s, \"zeroes_operands\": %s, \"compares_as_zero\": %s",
                 json_value(cell.flushes_results), json_value(cell.zeroes_operands), json_value(cell.compares_as_zero));
}

void write_timing_json(std::FILE* out, const char* name, const Timing& timing, const char* after) {
    std::fprintf(out, "\"%s\": {\"off\": %s, \"on\": %s}%s", name, json_number(timing.off).c_str(),
                 json_number(timing.on).c_str(), after);
}

std::string reach_json(const ReachValue& value) {
    if (!value.measured) return "null";
    return value.in_force ? "true" : "false";
}

} // namespace

void write_table(std::FILE* out, const Survey& survey) {
    std::fprintf(out, "flush_survey: %s was %s when the survey started\n\n", kRegisterName,
                 hex(survey.register_at_start).c_str());
    std::fprintf(out, "%-9s %-9s %-21s %-16s %-16s %s\n", "mode", "register", "unit", "flushes results",
                 "zeroes operands", "compares as zero");
    for (const ModeResult& mode : survey.modes) {
        if (!mode.settable) {
            std::fprintf(out, "%-9s %-9s this processor lacks the mode\n", mode.mode.name, "-");
            continue;
        }
        for (const UnitResult& unit : mode.units) {
            std::fprintf(out, "%-9s %-9s %-21s %-16s %-16s %s\n", mode.mode.name,
                         mode.register_keeps ? "keeps" : "loses*", unit.unit->name,
                         cell_text(unit.measured.flushes_results, unit.expected.flushes_results).c_str(),
                         cell_text(unit.measured.zeroes_operands, unit.expected.zeroes_operands).c_str(),
                         cell_text(unit.measured.compares_as_zero, unit.expected.compares_as_zero).c_str());
        }
    }

    int deviations = 0;
    std::fprintf(out, "\n");
    for (const ModeResult& mode : survey.modes) write_deviations(out, mode, &deviations);
    if (deviations == 0) {
        std::fprintf(out, "every cell is as the architecture manual documents it\n");
    } else {
        std::fprintf(out, "%d deviation%s from the architecture manual (starred above)\n", deviations,
                     deviations == 1 ? "" : "s");
    }

    const Cost& cost = survey.cost;
    std::fprintf(out, "\ncost on %s, the fastest of %d rounds of %d multiplications:\n", cost.unit, cost.rounds,
                 cost.multiplications);
    std::fprintf(out, "  a normal multiplication takes %.2f ns; with %s %.2f ns\n", cost.normal.off, cost.mode_on,
                 cost.normal.on);
    std::fprintf(out, "  a denormal operand costs %s a normal one; with %s %s\n",
                 ratio_text(ratio(cost.denormal_operand.off, cost.normal.off)).c_str(), cost.mode_on,
                 ratio_text(ratio(cost.denormal_operand.on, cost.normal.on)).c_str());
    std::fprintf(out, "  a denormal result costs %s a normal one; with %s %s\n",
                 ratio_text(ratio(cost.denormal_result.off, cost.normal.off)).c_str(), cost.mode_on,
                 ratio_text(ratio(cost.denormal_result.on, cost.normal.on)).c_str());

    std::fprintf(out, "\nreach of %s, set in the main thread:\n", survey.reach.mode);
    write_reach_line(out, "new thread", survey.reach.new_thread);
    write_reach_line(out, "signal handler", survey.reach.signal_handler);
    write_reach_line(out, "forked child", survey.reach.forked_child);
    write_reach_line(out, "new process", survey.reach.new_process);
}

void write_json(std::FILE* out, const Survey& survey, const char* version) {
    std::fprintf(out, "{\"version\": %s, \"register\": \"%s\", \"register_at_start\": \"%s\", \"as_documented\": %s,\n",
                 json_string(version).c_str(), kRegisterName, hex(survey.register_at_start).c_str(),
                 as_documented(survey) ? "true" : "false");
    std::fprintf(out, " \"modes\": [");
    const char* mode_separator = "";
    for (const ModeResult& mode : survey.modes) {
        std::fprintf(out, "%s\n  {\"mode\": \"%s\", \"settable\": %s, \"register_keeps\": %s, \"read_back\": %s, "
                          "\"as_documented\": %s, \"units\": [",
                     mode_separator, mode.mode.name, mode.settable ? "true" : "false",
                     mode.settable ? (mode.register_keeps ? "true" : "false") : "null",
                     mode.settable ? ("\"" + hex(mode.read_back) + "\"").c_str() : "null",
                     as_documented(mode) ? "true" : "false");
        const char* unit_separator = "";
        for (const UnitResult& unit : mode.units) {
            std::fprintf(out, "%s\n   {\"unit\": \"%s\", ", unit_separator, unit.unit->name);
            write_cell_members(out, unit.measured);
            std::fprintf(out, ", \"as_documented\": %s, \"documented\": {",
                         unit.measured == unit.expected ? "true" : "false");
            write_cell_members(out, unit.expected);
            std::fprintf(out, "}, \"probe_bits\": [\"%s\"]}", probe_bits_text(unit, "\", \"").c_str());
            unit_separator = ",";
        }
        std::fprintf(out, "]}");
        mode_separator = ",";
    }
    std::fprintf(out, "],\n");

    const Cost& cost = survey.cost;
    std::fprintf(out, " \"cost\": {\"unit\": \"%s\", \"mode_on\": \"%s\", \"multiplications\": %d, \"rounds\": %d,\n",
                 cost.unit, cost.mode_on, cost.multiplications, cost.rounds);
    std::fprintf(out, "  \"ns_per_multiplication\": {");
    write_timing_json(out, "normal", cost.normal, ", ");
    write_timing_json(out, "denormal_operand", cost.denormal_operand, ", ");
    write_timing_json(out, "denormal_result", cost.denormal_result, "},\n");
    const Timing operand_ratio{ratio(cost.denormal_operand.off, cost.normal.off),
                               ratio(cost.denormal_operand.on, cost.normal.on)};
    const Timing result_ratio{ratio(cost.denormal_result.off, cost.normal.off),
                              ratio(cost.denormal_result.on, cost.normal.on)};
    std::fprintf(out, "  \"ratio_to_normal\": {");
    write_timing_json(out, "denormal_operand", operand_ratio, ", ");
    write_timing_json(out, "denormal_result", result_ratio, "}},\n");

    const Reach& reach = survey.reach;
    std::fprintf(out, " \"reach\": {\"mode\": \"%s\", \"new_thread\": %s, \"signal_handler\": %s, \"forked_child\": %s, "
                      "\"new_process\": %s},\n",
                 reach.mode, reach_json(reach.new_thread).c_str(), reach_json(reach.signal_handler).c_str(),
                 reach_json(reach.forked_child).c_str(), reach_json(reach.new_process).c_str());
    std::fprintf(out, " \"reach_unmeasured\": {");
    const char* separator = "";
    const std::pair<const char*, const ReachValue*> values[] = {{"new_thread", &reach.new_thread},
                                                                {"signal_handler", &reach.signal_handler},
                                                                {"forked_child", &reach.forked_child},
                                                                {"new_process", &reach.new_process}};
    for (const auto& [name, value] : values) {
        if (value->measured) continue;
        std::fprintf(out, "%s\"%s\": %s", separator, name, json_string(value->reason).c_str());
        separator = ", ";
    }
    std::fprintf(out, "}}\n");
}
