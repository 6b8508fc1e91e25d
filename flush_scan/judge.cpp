#include "judge.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "code_flow.h"
#include "code_reach.h"
#include "mode_effect.h"

namespace {

constexpr std::size_t kReachBudget = 4'000'000; // instructions followed from one root
constexpr std::uint64_t kLongestFunction = 1 << 20;

struct Bit {
    std::uint32_t mask;
    const char* name;
};

// The bits that flush, by family, and the rounding field: ARM's FPCR and
// 32-bit ARM's FPSCR have them in the same places.
std::vector<Bit> flush_bits(CodeFamily family) {
    if (!is_x86(family)) return {{1u << 24, "FZ"}, {1u << 19, "FZ16"}};
    return {{0x8000, "FTZ"}, {0x40, "DAZ"}};
}
std::uint32_t rounding_field(CodeFamily family) { return is_x86(family) ? 3u << 13 : 3u << 22; }
const char* rounding_name(CodeFamily family, std::uint32_t value) {
    const unsigned mode = is_x86(family) ? value >> 13 & 3 : value >> 22 & 3;
    // x86: nearest, down, up, toward zero. AArch64: nearest, up (+inf), down (-inf), toward zero.
    static const char* const x86[] = {"to nearest", "down", "up", "toward zero"};
    static const char* const arm[] = {"to nearest", "up", "down", "toward zero"};
    return is_x86(family) ? x86[mode] : arm[mode];
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

struct Described {
    std::string text;
    bool switches_flush = false;
    bool not_shown = false;
};

// What the values written on the paths to a writer do to the mode.
Described describe(CodeFamily family, const std::vector<ModeValue>& values) {
    Described described;
    if (values.empty() || std::any_of(values.begin(), values.end(), [](const ModeValue& v) { return !v.shown; })) {
        described.text = "writes a value the code does not show";
        described.not_shown = true;
        return described;
    }
    std::vector<std::string> on, on_some, off;
    for (const Bit& bit : flush_bits(family)) {
        std::size_t set = 0, cleared = 0;
        for (const ModeValue& value : values) {
            if (value.known_mask & bit.mask) ++(value.known_bits & bit.mask ? set : cleared);
        }
        if (set == values.size()) on.push_back(bit.name);
        else if (set != 0) on_some.push_back(bit.name);
        else if (cleared == values.size()) off.push_back(bit.name);
    }
    std::vector<std::string> parts;
    if (!on.empty()) parts.push_back("switches " + joined(on) + " on");
    if (!on_some.empty()) parts.push_back("switches " + joined(on_some) + " on on some paths");
    // A constant written whole says nothing of bits it leaves clear, where it switches some on.
    const bool constants = std::all_of(values.begin(), values.end(), [](const ModeValue& v) { return v.known_mask == ~0u; });
    if (!off.empty() && !(constants && (!on.empty() || !on_some.empty()))) parts.push_back("clears " + joined(off));
    const std::uint32_t field = rounding_field(family);
    const bool rounding_known = std::all_of(values.begin(), values.end(), [&](const ModeValue& v) {
        return (v.known_mask & field) == field && (v.known_bits & field) == (values.front().known_bits & field);
    });
    if (rounding_known && (values.front().known_bits & field) != 0) {
        parts.push_back(std::string("sets rounding ") + rounding_name(family, values.front().known_bits));
    }
    const bool any_known = std::any_of(values.begin(), values.end(), [](const ModeValue& v) { return v.known_mask != 0; });
    if (parts.empty()) parts.push_back(any_known ? "changes neither flushing nor rounding" : "puts back a value it saved");
    described.switches_flush = !on.empty() || !on_some.empty();
    for (const std::string& part : parts) described.text += (described.text.empty() ? "" : "; ") + part;
    return described;
}

// Whether a function, on every way out of it, leaves flushing and rounding
// as it found them.
bool puts_mode_back(CodeFamily family, const FunctionModeEffect& effect) {
    std::uint32_t watched = rounding_field(family);
    for (const Bit& bit : flush_bits(family)) watched |= bit.mask;
    return effect.complete && !effect.at_return.empty() &&
           std::all_of(effect.at_return.begin(), effect.at_return.end(),
                       [&](const ModeValue& v) { return v.shown && (v.known_mask & watched) == 0; });
}

std::string code_at(std::uint64_t address) {
    char text[40];
    std::snprintf(text, sizeof text, "code at 0x%llx", static_cast<unsigned long long>(address));
    return text;
}

std::string name_of(const ObjectContents& object, std::uint64_t address) {
    std::string name;
    std::uint64_t start = 0;
    return object_function_at(object, address, &name, &start) ? name : code_at(address);
}

// Decoded from `from` up to the writer: where code last began again after
// a return or jump and the padding after it, as compilers lay functions out.
// For a writer whose function nothing bounds.
std::uint64_t after_last_function_end(const ObjectContents& object, std::uint64_t from, std::uint64_t writer) {
    const CodeBlock* block = nullptr;
    for (const CodeBlock& candidate : object.code) {
        if (from >= candidate.vaddr && writer < candidate.vaddr + candidate.size) block = &candidate;
    }
    if (block == nullptr) return from;
    std::uint64_t start = from;
    bool ended = false, called = false;
    for (std::uint64_t at = from; at < writer;) {
        const std::uint64_t offset = at - block->vaddr;
        const Flow flow = flow_at(object_code_family(object, at), block->bytes + offset, block->size - offset, at, 0);
        if (flow.kind == Flow::Kind::invalid) return from; // not where decoding meets the writer
        if (ended && !flow.padding) start = at;
        // A call then padding ends a function too: the call did not return
        // (__stack_chk_fail, abort).
        ended = flow.kind == Flow::Kind::stop || flow.kind == Flow::Kind::jump || (ended && flow.padding) ||
                (called && flow.padding);
        called = flow.kind == Flow::Kind::call;
        at += flow.length;
    }
    return start;
}

// The start and length of the function holding a writer: its bounds where
// the object gives them, else from where the way entered it.
std::pair<std::uint64_t, std::uint64_t> function_of(const ObjectContents& object, const FoundWrite& write,
                                                    std::uint64_t entered) {
    std::uint64_t start = 0, end = 0;
    if (object.lookup.function_bounds && object.lookup.function_bounds(write.vaddr, &start, &end) && start <= write.vaddr) {
        return {start, end - start};
    }
    // Else the nearest start below it of those known: where the way entered
    // its function, where the object names code, where decoding found it.
    start = write.from <= write.vaddr ? write.from : 0;
    if (entered != 0 && entered <= write.vaddr) start = std::max(start, entered);
    const auto& entries = object.lookup.entries;
    auto entry = std::upper_bound(entries.begin(), entries.end(), write.vaddr);
    if (entry != entries.begin()) start = std::max(start, *--entry);
    if (write.vaddr - start >= kLongestFunction) start = write.vaddr;
    start = after_last_function_end(object, start, write.vaddr);
    for (const CodeBlock& block : object.code) {
        if (start >= block.vaddr && start - block.vaddr < block.size) {
            return {start, std::min<std::uint64_t>(block.vaddr + block.size - start, kLongestFunction)};
        }
    }
    return {start, 0};
}

// A multi-phase module's definition, where the code takes its address: its
// exec slots (Py_mod_exec, 2).
std::vector<std::uint64_t> exec_slots(const ObjectContents& object, std::uint64_t definition) {
    const std::uint64_t pointer = pointer_size(object.family);
    SlotTarget count, slots;
    // PyModuleDef_HEAD_INIT: a reference count of 1; m_slots after the
    // base (five words) and name, doc, size and methods.
    if (!object_pointer_at(object, definition, &count) || count.address != 1) return {};
    if (!object_pointer_at(object, definition + 9 * pointer, &slots) || slots.address == 0) return {};
    std::vector<std::uint64_t> found;
    for (std::uint64_t at = slots.address; at < slots.address + 64 * 2 * pointer; at += 2 * pointer) {
        const std::uint8_t* id = object_bytes_at(object, at, 4);
        SlotTarget value;
        if (id == nullptr || (id[0] | id[1] | id[2] | id[3]) == 0 || !object_pointer_at(object, at + pointer, &value)) break;
        if (id[0] == 2 && (id[1] | id[2] | id[3]) == 0 && value.address != 0) found.push_back(value.address);
    }
    return found;
}

struct Reached {
    When when = When::called;
    std::string way;
    std::uint64_t entered = 0;
    std::vector<std::string> exports; // for a writer run when called: the exported functions that reach it
};

// The way after its root: each function entered on it but the writer's
// own, each after an arrow. A root that is itself a function (PyInit_x)
// is named once.
std::string way_text(const ObjectContents& object, const std::string& from, const std::vector<std::uint64_t>& way) {
    std::string text = from;
    for (std::size_t i = 0; i + 1 < way.size(); ++i) {
        const std::string step = name_of(object, way[i]);
        if (i == 0 && step == from) continue;
        text += " \u2192 " + step;
    }
    return text;
}

// By writer address: the earliest way in (at load before at import).
using ReachedWriters = std::map<std::uint64_t, Reached>;

void note_writer_reached(const ObjectContents& object, const ReachedWriter& writer, const std::string& from, When when,
                         ReachedWriters* reached) {
    Reached& known = (*reached)[writer.address];
    if (known.when != When::called && known.when <= when) return;
    known = Reached{when, way_text(object, from, writer.way), writer.way.back(), {}};
}

void note_reach(const ObjectContents& object, const Reach& reach, const std::string& from, When when,
                ReachedWriters* reached) {
    for (const ReachedWriter& writer : reach.writers) note_writer_reached(object, writer, from, when, reached);
}

// For the writers no root reaches: the exported functions that do (a few
// of them), and where the way entered the writer's function. Within a bound
// for the object: a library of many thousand exports is not followed whole.
// The writers each exported function reaches, by its start.
using ExportsReaching = std::map<std::uint64_t, std::vector<std::uint64_t>>;

ExportsReaching note_exports(const ObjectContents& object, ReachedWriters* reached) {
    constexpr std::size_t kExportsBudget = 300'000, kExportsSaid = 3;
    ExportsReaching reaching;
    std::size_t budget = kExportsBudget;
    ReachRoom room;
    for (const std::uint64_t exported : object.exported) {
        if (budget == 0) break;
        const Reach reach = reach_from(object, {exported}, std::min<std::size_t>(budget, kReachBudget), &room);
        budget -= std::min(budget, reach.followed);
        for (const ReachedWriter& writer : reach.writers) {
            reaching[exported].push_back(writer.address);
            Reached& known = (*reached)[writer.address];
            if (known.when != When::called) continue;
            if (known.entered == 0) known.entered = writer.way.back();
            const std::string name = name_of(object, exported);
            if (known.exports.size() < kExportsSaid &&
                std::find(known.exports.begin(), known.exports.end(), name) == known.exports.end()) {
                known.exports.push_back(name);
            }
        }
    }
    return reaching;
}

// What the loader runs, said at once: for a way too long to trace to its root.
std::string load_roots_named(const ObjectContents& object) {
    std::string named;
    for (const CodeRoot& root : object.roots) {
        if (!root.at_import && named.find(root.from) == std::string::npos) named += (named.empty() ? "" : ", ") + root.from;
    }
    return named;
}

// What the loader runs from an address a way starts at (".init_array").
std::string root_from(const ObjectContents& object, std::uint64_t start) {
    for (const CodeRoot& root : object.roots) {
        const std::uint64_t address = root.address & ~std::uint64_t{object.family == CodeFamily::arm32 ? 1u : 0u};
        if (!root.at_import && address == start) return root.from;
    }
    return load_roots_named(object);
}

// The first way to each name the reach calls in another object.
void note_imports(const ObjectContents& object, const Reach& reach, const std::string& from, When when,
                  std::vector<ImportReached>* imports) {
    for (const ReachedImport& import : reach.imports) {
        const bool said = std::any_of(imports->begin(), imports->end(),
                                      [&](const ImportReached& known) { return known.name == import.name; });
        if (said) continue;
        std::vector<std::uint64_t> way = import.way;
        way.push_back(0); // the way's last step is the import, named by the object that defines it
        imports->push_back(ImportReached{import.name, when, way_text(object, from.empty() ? root_from(object, way.front()) : from, way)});
    }
}

ReachedWriters when_writers_run(const ObjectContents& object, ExportsReaching* exports_reaching,
                                std::vector<ImportReached>* imports) {
    ReachedWriters reached;
    // What the loader runs, followed at once: its initializers share code.
    std::vector<std::uint64_t> load_roots;
    for (const CodeRoot& root : object.roots) {
        if (!root.at_import) load_roots.push_back(root.address);
    }
    if (!load_roots.empty()) {
        const Reach reach = reach_from(object, load_roots, kReachBudget);
        for (const ReachedWriter& writer : reach.writers) {
            note_writer_reached(object, writer, root_from(object, writer.way.front()), When::load, &reached);
        }
        note_imports(object, reach, "", When::load, imports);
    }
    for (const CodeRoot& root : object.roots) {
        if (!root.at_import) continue;
        const Reach reach = reach_from(object, root.address, kReachBudget);
        note_reach(object, reach, root.from, When::import, &reached);
        note_imports(object, reach, root.from, When::import, imports);
        if (root.from.compare(0, 7, "PyInit_") != 0) continue;
        for (const std::uint64_t definition : reach.addresses_taken) {
            for (const std::uint64_t exec : exec_slots(object, definition)) {
                note_reach(object, reach_from(object, exec, kReachBudget), root.from + "'s exec slot", When::import,
                           &reached);
            }
        }
    }
    *exports_reaching = note_exports(object, &reached);
    return reached;
}

// The name of the function that holds the writer; else where the function
// the scan took it for starts, and its caller.
std::string where_of(const ObjectContents& object, std::uint64_t writer, std::uint64_t function, const std::string& way) {
    std::string name;
    std::uint64_t start = 0;
    if (object_function_at(object, writer, &name, &start)) return name;
    const std::size_t last = way.rfind(" \u2192 ");
    const std::string caller = last != std::string::npos ? way.substr(last + 5) : "";
    if (!caller.empty() && caller.compare(0, 8, "code at ") != 0) return code_at(function) + " (called from " + caller + ")";
    return code_at(function);
}

} // namespace

ObjectFinding judge_object(const std::string& name, const ObjectContents& object) {
    ObjectFinding finding;
    finding.name = name;
    finding.kind = object.kind;
    finding.family = object.family;
    finding.problem = object.problem;
    finding.unconfirmed = object.unconfirmed;
    ExportsReaching exports_reaching;
    const ReachedWriters reached = when_writers_run(object, &exports_reaching, &finding.imports_reached);
    finding.imports_known = object.roots_read;
    std::vector<FoundWrite> writes = object.writes;
    for (const auto& way_in : reached) {
        const std::uint64_t address = way_in.first; // no structured binding: a lambda takes none in C++17
        const bool known = std::any_of(writes.begin(), writes.end(), [&](const FoundWrite& w) { return w.vaddr == address; });
        if (!known) {
            writes.push_back(FoundWrite{address, ModeWrite{}, way_in.second.entered});
            if (finding.unconfirmed != 0) --finding.unconfirmed; // confirmed by what leads to it
        }
    }
    std::sort(writes.begin(), writes.end(), [](const FoundWrite& a, const FoundWrite& b) { return a.vaddr < b.vaddr; });
    std::map<std::uint64_t, FunctionModeEffect> effects; // by function start
    for (const FoundWrite& write : writes) {
        const auto way_in = reached.find(write.vaddr);
        const Reached& way = way_in != reached.end() ? way_in->second : Reached{};
        const auto [start, length] = function_of(object, write, way.entered);
        // Followed once for each function, however many writers it holds.
        auto known = effects.find(start);
        if (known == effects.end()) {
            const std::uint8_t* code = length != 0 ? object_bytes_at(object, start, length) : nullptr;
            known = effects.emplace(start, code != nullptr ? mode_effect_of_function(object_code_family(object, start), code,
                                                                                    length)
                                                           : FunctionModeEffect{}).first;
        }
        const FunctionModeEffect& effect = known->second;
        std::vector<ModeValue> written;
        for (const WriterEffect& writer : effect.writers) {
            if (start + writer.offset == write.vaddr) written = writer.written;
        }
        const Described described = describe(object.family, written);
        WriterFinding writer;
        writer.address = write.vaddr;
        writer.where = where_of(object, write.vaddr, start, way.way);
        writer.effect = described.text;
        writer.switches_flush = described.switches_flush;
        writer.not_shown = described.not_shown;
        writer.guard = puts_mode_back(object.family, effect);
        writer.when = way.when;
        writer.way = way.way;
        for (const std::string& exported : way.exports) {
            if (exported != writer.where) writer.exports.push_back(exported); // its own name says it already
        }
        if (writer.when != When::called && !writer.guard) {
            finding.switches_at_load = finding.switches_at_load || writer.switches_flush;
            finding.unknown_at_load = finding.unknown_at_load || writer.not_shown;
        }
        finding.writers.push_back(writer);
    }
    // What it offers other objects: exports that switch flushing on.
    for (const auto& export_reaching : exports_reaching) {
        const std::uint64_t exported = export_reaching.first;
        const std::vector<std::uint64_t>& addresses = export_reaching.second; // a lambda below takes it
        const bool switches = std::any_of(finding.writers.begin(), finding.writers.end(), [&](const WriterFinding& w) {
            return w.switches_flush && !w.guard &&
                   std::find(addresses.begin(), addresses.end(), w.address) != addresses.end();
        });
        const auto function = object.functions.find(exported);
        if (switches && function != object.functions.end()) finding.switching_exports.push_back(function->second.second);
    }
    return finding;
}

ObjectFinding judge_imports(const ObjectFinding& judged, const ProvidedSwitches& provided) {
    ObjectFinding finding;
    finding.name = judged.name;
    finding.kind = judged.kind;
    finding.family = judged.family;
    for (const ImportReached& import : judged.imports_reached) {
        const auto switching = provided.find(import.name);
        if (switching == provided.end() || switching->second.object == judged.name) continue;
        const bool said = std::any_of(finding.writers.begin(), finding.writers.end(),
                                      [&](const WriterFinding& w) { return w.where == switching->second.where; });
        if (said) continue;
        WriterFinding writer;
        writer.where = switching->second.where;
        writer.effect = switching->second.effect;
        writer.switches_flush = true;
        writer.when = import.when;
        writer.way = import.way;
        finding.writers.push_back(writer);
        finding.switches_at_load = true;
    }
    return finding;
}

ObjectFinding judge_imports(const std::string& name, const ObjectContents& object, const ProvidedSwitches& provided) {
    ObjectFinding judged;
    judged.name = name;
    judged.kind = object.kind;
    judged.family = object.family;
    // What the loader runs, and an importer: followed as judge_object does.
    std::vector<std::uint64_t> load_roots;
    for (const CodeRoot& root : object.roots) {
        if (!root.at_import) load_roots.push_back(root.address);
    }
    if (!load_roots.empty()) note_imports(object, reach_from(object, load_roots, kReachBudget), "", When::load, &judged.imports_reached);
    for (const CodeRoot& root : object.roots) {
        if (root.at_import) note_imports(object, reach_from(object, root.address, kReachBudget), root.from, When::import, &judged.imports_reached);
    }
    return judge_imports(judged, provided);
}
