// Judging one object: for each writer of the mode, what it writes (followed
// through its function), when it runs (at load, at import, or only when
// called) and the way to it; and whether the object switches the mode at
// load or import.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "object_contents.h"

enum class When { load, import, called };

struct WriterFinding {
    std::uint64_t address = 0;
    std::string where;          // "set_fast_math", or "code at 0x3670 (called from f)"
    std::string effect;         // "switches FTZ, DAZ on", "puts back a value it saved", ...
    bool switches_flush = false; // switches a flushing bit on, on some path
    bool not_shown = false;      // writes a value the code does not show
    bool guard = false;          // its function puts the mode back before it returns
    When when = When::called;
    std::string way;            // ".init_array → f"
    std::vector<std::string> exports; // run when called: exported functions that reach it (a few)
};

// A function another object defines that the object calls at load or
// import: its name, when, and the way to the call, said as a writer's is.
struct ImportReached {
    std::string name;
    When when = When::load;
    std::string way; // ".init_array → start", the call's own function last
};

struct ObjectFinding {
    std::string name;
    ObjectKind kind = ObjectKind::shared;
    CodeFamily family = CodeFamily::x86_64;
    std::vector<WriterFinding> writers;
    std::size_t unconfirmed = 0;
    std::string problem;
    // A writer at load or import that switches flushing on; one that writes
    // there a value the code does not show.
    bool switches_at_load = false;
    bool unknown_at_load = false;
    // Its exported functions that switch flushing on when called (as the
    // symbol table names them): what another object may call at load.
    std::vector<std::string> switching_exports;
    // What it calls in other objects at load or import, where its roots were
    // followed (an object with a writer): the first way to each name.
    bool imports_known = false;
    std::vector<ImportReached> imports_reached;
};

ObjectFinding judge_object(const std::string& name, const ObjectContents& object);

// An exported function of an object of the scan that switches flushing on,
// by its symbol's name: which object, what it switches, its name as said.
struct ProvidedSwitch {
    std::string object;
    std::string effect;
    std::string where; // "enable_ftz in libfoo.so"
};
using ProvidedSwitches = std::map<std::string, ProvidedSwitch, std::less<>>; // looked up by std::string_view too

// An object that calls, at load or import, a function another object of the
// scan defines that switches flushing on: a writer each, said as that
// function in that object. From the object, or from what judge_object
// found it calls (imports_known).
ObjectFinding judge_imports(const std::string& name, const ObjectContents& object, const ProvidedSwitches& provided);
ObjectFinding judge_imports(const ObjectFinding& judged, const ProvidedSwitches& provided);
