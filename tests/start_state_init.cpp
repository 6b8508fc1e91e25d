// Linked into a program, or preloaded into it: before main, puts the
// floating-point unit in the start state FLUSH_TEST_START names (see
// start_states.h), as a library initializer would. Every process started
// with that environment, the programs' own copies too, starts so.
#include <cstdio>
#include <cstdlib>

#include "start_states.h"

namespace {

bool enter_named_start_state() {
    const char* name = std::getenv("FLUSH_TEST_START");
    if (name == nullptr) return false;
    const StartState* state = start_state_named(name);
    if (state == nullptr) {
        std::fprintf(stderr, "start_state_init: no start state '%s'\n", name);
        std::exit(125);
    }
    enter_start_state(*state);
    return true;
}

// A global's initializer: runs before main on every target, with no
// compiler-specific attribute.
[[maybe_unused]] const bool entered = enter_named_start_state();

} // namespace
