/*
 * Renders a finished Survey either as a fixed-width table for people or as one JSON document. Both
 * writers walk survey.modes in the same order and read the same fields. The table pairs
 * survey.units[i] with mode.units[i] for each settable mode, so it relies on those vectors being
 * in the same order. Helpers in the anonymous namespace turn answers, ratios, timings and reach
 * values into text. A negative timing or ratio marks something not measured; it prints as
 * "unmeasured" in the table and as null in JSON.
 */
#include "report.h"

#include "json_text.h"

#include <cinttypes>
#include <string>

namespace {

// Gives the word used in deviation lines. Answer::odd, and any value outside the four named cases,
// falls out of the switch and returns "odd".
const char* word(Answer answer) {
    switch (answer) {
    case Answer::yes:
        return "yes";
    case Answer::no:
        return "no";
    case Answer::not_asked:
        return "not asked";
    case Answer::odd:
        break;
    }
    return "odd";
}

// Maps yes to true and no to false. Both odd and not_asked become null, so the JSON does not tell
// those two apart.
const char* json_value(Answer answer) {
    switch (answer) {
    case Answer::yes:
        return "true";
    case Answer::no:
        return "false";
    case Answer::odd:
    case Answer::not_asked:
        break;
    }
    return "null";
}

// One question of a table cell in one letter: its own where the mode did
// it, '.' where not, '-' where the operation cannot ask it, '?' for
// something else.
char letter(Answer answer, char yes) {
    switch (answer) {
    case Answer::yes:
        return yes;
    case Answer::no:
        return '.';
    case Answer::not_asked:
        return '-';
    case Answer::odd:
        break;
    }
    return '?';
}

// A table cell: the three questions, starred where the manual says otherwise.
std::string cell_text(const UnitResult& unit) {
    // Letters always come in the order R, O, C. For example, measured {yes, no, not_asked} gives
    // "R.-", and "R.-*" if the manual documents something else.
    std::string text{letter(unit.measured.flushes_results, 'R'), letter(unit.measured.zeroes_operands, 'O'),
                     letter(unit.measured.compares_as_zero, 'C')};
    // Units outside the manual's table never get a star, because their expected cell was never
    // filled.
    if (unit.in_manual && unit.measured != unit.expected) text += '*';
    return text;
}

// Whether the manual's table has the probe, and whether it held in every mode.
const char* verdict_text(const Survey& survey, std::size_t index) {
    // holds must be true in every settable mode. If no mode is settable, in_manual stays false and
    // the unit reads "not in the manual's table".
    bool in_manual = false, holds = true;
    for (const ModeResult& mode : survey.modes) {
        if (!mode.settable) continue;
        const UnitResult& unit = mode.units[index];
        // Overwritten on each settable mode, so the last settable mode's unit decides whether the
        // manual covers the probe.
        in_manual = unit.in_manual;
        if (unit.in_manual && unit.measured != unit.expected) holds = false;
    }
    if (!in_manual) return "not in the manual's table";
    return holds ? "as documented" : "deviates*";
}

// "~1x" where the rounds cannot tell the case from the normal one.
std::string ratio_text(const Ratio& ratio) {
    // ratio_to_normal gives a negative value when either side's fastest time is missing.
    if (ratio.value < 0) return "unmeasured";
    if (ratio.within_noise) return "~1x";
    char text[32];
    // Ratios of ten or more print with no decimals, smaller ones with one. For example, 23.4
    // prints as "23x" and 2.345 as "2.3x".
    std::snprintf(text, sizeof text, ratio.value >= 10 ? "%.0fx" : "%.1fx", ratio.value);
    return text;
}

// A case's ratio with the modes off, and with the mode on.
std::string ratios_text(const Timing& time, const Timing& normal, const char* mode_on) {
    // Produces text such as "3.2x, with <mode_on> ~1x": the first ratio is with the modes off, the
    // second with mode_on set.
    return ratio_text(ratio_to_normal(time.off, normal.off)) + ", with " + mode_on + " " +
           ratio_text(ratio_to_normal(time.on, normal.on));
}

// A register or a bit pattern, in hexadecimal with at least `digits` digits.
std::string hex(std::uint64_t value, int digits = 8) {
    char text[24];
    // The * takes digits as the minimum width, zero-padded; a longer value prints all its digits.
    // For example, hex(0x1f80) gives "0x00001f80" and hex(1, 1) gives "0x1".
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
    return text;
}

// A probe's three patterns, each as wide as its result's format.
std::string probe_bits_text(const UnitResult& unit, const char* separator) {
    int digits = 8;
    // Width follows the result format: 16 digits for double, 4 for half, 8 otherwise.
    // compared_equal is printed with a minimum of one digit.
    if (unit.unit->format == Format::double_precision) digits = 16;
    if (unit.unit->format == Format::half) digits = 4;
    return hex(unit.bits.denormal_result, digits) + separator + hex(unit.bits.denormal_operand, digits) + separator +
           hex(unit.bits.compared_equal, 1);
}

std::string json_number(double value) {
    // A negative value, the not-measured marker, becomes null. %.4g keeps four significant digits,
    // so 12.3456 becomes "12.35".
    if (value < 0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

void write_deviations(std::FILE* out, const ModeResult& mode, int* count) {
    // A register that did not keep the written bits counts as one deviation and prints both
    // values. The unit cells below are judged against the bits it kept.
    if (!mode.register_keeps) {
        std::fprintf(out,
                     "deviation: %s: the register read back %s after %s was written (its cells are held to the "
                     "bits it kept)\n",
                     mode.mode.name,
                     hex(mode.read_back).c_str(), hex(probe_register_value(mode.mode.bits)).c_str());
        ++*count;
    }
    // Pairs each label with a pointer to a member of Cell, so one loop compares all three answers.
    // Each differing column counts on its own, so one unit can add up to three deviations.
    struct Column {
        const char* what;
        Answer Cell::*answer;
    };
    const Column columns[] = {{"flushes results", &Cell::flushes_results},
                              {"zeroes operands", &Cell::zeroes_operands},
                              {"compares as zero", &Cell::compares_as_zero}};
    for (const UnitResult& unit : mode.units) {
        if (!unit.in_manual) continue;
        for (const Column& column : columns) {
            // The .* operator applies the column's member pointer to the measured cell and to the
            // documented cell.
            const Answer measured = unit.measured.*column.answer, expected = unit.expected.*column.answer;
            if (measured == expected) continue;
            std::fprintf(out, "deviation: %s on %s %s %s: %s %s, documented %s (probe bits %s)\n", mode.mode.name,
                         unit.unit->name, operation_name(unit.unit->operation), format_name(unit.unit->format),
                         column.what, word(measured), word(expected), probe_bits_text(unit, " ").c_str());
            ++*count;
        }
    }
}

void write_reach_line(std::FILE* out, const char* what, const ReachValue& value) {
    // An unmeasured place prints its reason where the verdict would go. %-16s pads the label so
    // the verdicts line up.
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

// A member {"off": ..., "on": ...}, each side given by value.
template <typename Side>
void write_sides_json(std::FILE* out, const char* name, const Timing& timing, Side side, const char* after) {
    // side is a callable from Rounds to a string, such as fastest_json or median_json. after is
    // raw text that callers use to close enclosing objects or to start the next member.
    std::fprintf(out, "\"%s\": {\"off\": %s, \"on\": %s}%s", name, side(timing.off).c_str(), side(timing.on).c_str(),
                 after);
}

std::string fastest_json(const Rounds& rounds) { return json_number(rounds.fastest); }
std::string median_json(const Rounds& rounds) { return json_number(rounds.median); }

// A case's ratios to the normal case, their ranges and whether they are
// within noise, as the members ratio_to_normal, ratio_range and
// within_noise (null where the case was not timed).
void write_ratios_json(std::FILE* out, const Timing& operand, const Timing& result, const Timing& normal) {
    // Indexed [case][side]: case 0 is the denormal operand and 1 the denormal result; side 0 is
    // modes off and 1 is mode on.
    const Ratio ratios[2][2] = {{ratio_to_normal(operand.off, normal.off), ratio_to_normal(operand.on, normal.on)},
                                {ratio_to_normal(result.off, normal.off), ratio_to_normal(result.on, normal.on)}};
    const char* names[] = {"denormal_operand", "denormal_result"};
    const char* members[] = {"ratio_to_normal", "ratio_range", "within_noise"};
    // Writes three members, each nested by case and then by side, e.g. "ratio_to_normal":
    // {"denormal_operand": {"off": 2.1, "on": 1}, "denormal_result": {...}}. ratio_range and
    // within_noise follow in the same shape.
    for (int member = 0; member < 3; ++member) {
        std::fprintf(out, "%s\"%s\": {", member ? ", " : "", members[member]);
        for (int c = 0; c < 2; ++c) {
            std::fprintf(out, "%s\"%s\": {", c ? ", " : "", names[c]);
            for (int side = 0; side < 2; ++side) {
                const Ratio& ratio = ratios[c][side];
                std::string value = json_number(ratio.value);
                // Member 0 keeps json_number's value, which is already null when negative. Members
                // 1 and 2 show the range or the flag only for a measured ratio; otherwise they are
                // null.
                if (member == 1 && ratio.value >= 0) {
                    value = "[" + json_number(ratio.low) + ", " + json_number(ratio.high) + "]";
                } else if (member == 2 && ratio.value >= 0) {
                    value = ratio.within_noise ? "true" : "false";
                } else if (member > 0) {
                    value = "null";
                }
                std::fprintf(out, "%s\"%s\": %s", side ? ", " : "", side ? "on" : "off", value.c_str());
            }
            std::fprintf(out, "}");
        }
        std::fprintf(out, "}");
    }
}

std::string reach_json(const ReachValue& value) {
    // Collapses the two flags into one JSON value: null when unmeasured, otherwise whether the
    // mode was in force.
    if (!value.measured) return "null";
    return value.in_force ? "true" : "false";
}

} // namespace

void write_table(std::FILE* out, const Survey& survey) {
    std::fprintf(out, "flush_survey: %s was %s when the survey started\n\n", kRegisterName,
                 hex(survey.register_at_start).c_str());
    std::fprintf(out, "R: a denormal result was flushed to zero; O: a denormal operand was read as zero;\n"
                      "C: a denormal compared equal to zero; '.': it was not; '-': the operation cannot ask;\n"
                      "'?': something else came back; '*': not as the manual documents\n\n");
    // The widths 21, 9 and 9 plus two separating spaces total 41. That is why the register row's
    // label below is padded to 41, so its mode columns line up with the cells.
    std::fprintf(out, "%-21s %-9s %-9s", "unit", "operation", "format");
    for (const ModeResult& mode : survey.modes) std::fprintf(out, " %-8s", mode.mode.name);
    std::fprintf(out, " manual\n%-41s", "register");
    for (const ModeResult& mode : survey.modes) {
        // One word per mode for its register: lacks when the bits cannot be set, keeps, or loses*
        // when the read-back dropped bits.
        std::fprintf(out, " %-8s", !mode.settable ? "lacks" : mode.register_keeps ? "keeps" : "loses*");
    }
    std::fprintf(out, "\n");
    for (std::size_t i = 0; i < survey.units.size(); ++i) {
        const Unit& unit = survey.units[i];
        std::fprintf(out, "%-21s %-9s %-9s", unit.name, operation_name(unit.operation), format_name(unit.format));
        for (const ModeResult& mode : survey.modes) {
            // A mode that is not settable gets a blank cell. Its units vector is empty, so
            // mode.units[i] must not be read for it.
            std::fprintf(out, " %-8s", mode.settable ? cell_text(mode.units[i]).c_str() : "");
        }
        std::fprintf(out, " %s\n", verdict_text(survey, i));
    }
    for (const AbsentUnit& absent : survey.absent) std::fprintf(out, "%-21s absent: %s\n", absent.name, absent.reason);
    for (const ModeResult& mode : survey.modes) {
        if (!mode.settable) std::fprintf(out, "mode %s: this processor lacks it\n", mode.mode.name);
    }

    // write_deviations adds to this count through the pointer and prints each deviation as it
    // finds it.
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
    std::fprintf(out, "\ncost on %s, the fastest of %d rounds of %d operations:\n", cost.unit, cost.rounds,
                 cost.multiplications);
    std::fprintf(out, "  %-9s %-16s %-24s %s\n", "operation", "normal ns", "denormal operand", "denormal result");
    for (const OperationCost& op : cost.operations) {
        char normal[32];
        // Only the normal case is shown in absolute nanoseconds, with two decimals. The denormal
        // columns are ratios to it.
        std::snprintf(normal, sizeof normal, "%.2f", op.normal.off.fastest);
        // A negative fastest time means the operation has no denormal-result case, as for a square
        // root, so the cell reads "not asked".
        const std::string result = op.denormal_result.off.fastest < 0
                                       ? std::string("not asked")
                                       : ratios_text(op.denormal_result, op.normal, cost.mode_on);
        std::fprintf(out, "  %-9s %-16s %-24s %s\n", operation_name(op.operation), normal,
                     ratios_text(op.denormal_operand, op.normal, cost.mode_on).c_str(), result.c_str());
    }
    std::fprintf(out, "  ~1x: within noise, where the rounds' spread (fastest to median) admits 1x\n");
    std::fprintf(out, "\nreach of %s, set in the main thread:\n", survey.reach.mode);
    write_reach_line(out, "new thread", survey.reach.new_thread);
    write_reach_line(out, "signal handler", survey.reach.signal_handler);
    write_reach_line(out, "forked child", survey.reach.forked_child);
    write_reach_line(out, "new process", survey.reach.new_process);
}

void write_json(std::FILE* out, const Survey& survey, const char* version) {
    // as_documented(survey) fails if any mode fails, using the same test as the table's
    // deviations. The version goes through json_string.
    std::fprintf(out, "{\"version\": %s, \"register\": \"%s\", \"register_at_start\": \"%s\", \"as_documented\": %s,\n",
                 json_string(version).c_str(), kRegisterName, hex(survey.register_at_start).c_str(),
                 as_documented(survey) ? "true" : "false");
    std::fprintf(out, " \"absent\": [");
    // The separator is empty before the first element and ", " after it, so the array never gets a
    // trailing comma.
    const char* absent_separator = "";
    for (const AbsentUnit& absent : survey.absent) {
        std::fprintf(out, "%s{\"unit\": %s, \"reason\": %s}", absent_separator, json_string(absent.name).c_str(),
                     json_string(absent.reason).c_str());
        absent_separator = ", ";
    }
    std::fprintf(out, "],\n \"modes\": [");
    const char* mode_separator = "";
    for (const ModeResult& mode : survey.modes) {
        // register_keeps and read_back are null for a mode that is not settable. read_back is a
        // quoted hex string. The temporary string behind c_str() lives until the end of the full
        // expression, so it stays valid during the fprintf.
        std::fprintf(out, "%s\n  {\"mode\": \"%s\", \"settable\": %s, \"register_keeps\": %s, \"read_back\": %s, "
                          "\"as_documented\": %s, \"units\": [",
                     mode_separator, mode.mode.name, mode.settable ? "true" : "false",
                     mode.settable ? (mode.register_keeps ? "true" : "false") : "null",
                     mode.settable ? ("\"" + hex(mode.read_back) + "\"").c_str() : "null",
                     as_documented(mode) ? "true" : "false");
        const char* unit_separator = "";
        for (const UnitResult& unit : mode.units) {
            std::fprintf(out, "%s\n   {\"unit\": \"%s\", \"operation\": \"%s\", \"format\": \"%s\", ", unit_separator,
                         unit.unit->name, operation_name(unit.unit->operation), format_name(unit.unit->format));
            write_cell_members(out, unit.measured);
            if (unit.in_manual) {
                std::fprintf(out, ", \"as_documented\": %s, \"documented\": {",
                             unit.measured == unit.expected ? "true" : "false");
                write_cell_members(out, unit.expected);
                std::fprintf(out, "}");
            } else {
                std::fprintf(out, ", \"as_documented\": null, \"documented\": null");
            }
            // With the separator "\", \"" the three patterns become a JSON array of strings, e.g.
            // ["0x00000000", "0x00000001", "0x1"].
            std::fprintf(out, ", \"probe_bits\": [\"%s\"]}", probe_bits_text(unit, "\", \"").c_str());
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
    // The top-level cost repeats the multiplication's timings, with only the fastest time of each.
    write_sides_json(out, "normal", cost.normal, fastest_json, ", ");
    write_sides_json(out, "denormal_operand", cost.denormal_operand, fastest_json, ", ");
    // The last after-text closes ns_per_multiplication and indents the ratio members that
    // write_ratios_json writes next.
    write_sides_json(out, "denormal_result", cost.denormal_result, fastest_json, "},\n  ");
    write_ratios_json(out, cost.denormal_operand, cost.denormal_result, cost.normal);
    std::fprintf(out, ",\n  \"operations\": [");
    const char* op_separator = "";
    for (const OperationCost& op : cost.operations) {
        std::fprintf(out, "%s\n   {\"operation\": \"%s\", \"ns\": {", op_separator, operation_name(op.operation));
        write_sides_json(out, "normal", op.normal, fastest_json, ", ");
        write_sides_json(out, "denormal_operand", op.denormal_operand, fastest_json, ", ");
        // This after-text closes the ns object and opens ns_median, which the next three calls
        // fill with medians.
        write_sides_json(out, "denormal_result", op.denormal_result, fastest_json, "}, \"ns_median\": {");
        write_sides_json(out, "normal", op.normal, median_json, ", ");
        write_sides_json(out, "denormal_operand", op.denormal_operand, median_json, ", ");
        write_sides_json(out, "denormal_result", op.denormal_result, median_json, "}, ");
        write_ratios_json(out, op.denormal_operand, op.denormal_result, op.normal);
        std::fprintf(out, "}");
        op_separator = ",";
    }
    std::fprintf(out, "]},\n");

    const Reach& reach = survey.reach;
    std::fprintf(out, " \"reach\": {\"mode\": \"%s\", \"new_thread\": %s, \"signal_handler\": %s, \"forked_child\": %s, "
                      "\"new_process\": %s},\n",
                 reach.mode, reach_json(reach.new_thread).c_str(), reach_json(reach.signal_handler).c_str(),
                 reach_json(reach.forked_child).c_str(), reach_json(reach.new_process).c_str());
    // Lists only the places that were not measured, each with its reason. The object is empty when
    // all four were measured.
    std::fprintf(out, " \"reach_unmeasured\": {");
    const char* separator = "";
    const std::pair<const char*, const ReachValue*> values[] = {{"new_thread", &reach.new_thread},
                                                                {"signal_handler", &reach.signal_handler},
                                                                {"forked_child", &reach.forked_child},
                                                                {"new_process", &reach.new_process}};
    // The pairs keep a fixed order, so the reasons appear in the same order as the members of
    // reach above.
    for (const auto& [name, value] : values) {
        if (value->measured) continue;
        std::fprintf(out, "%s\"%s\": %s", separator, name, json_string(value->reason).c_str());
        separator = ", ";
    }
    // Closes reach_unmeasured and then the whole document, ending it with a newline.
    std::fprintf(out, "}}\n");
}
