// Fuzzing the object readers (ELF and PE) and what the scan does with what
// they read: any bytes, first looked at (headers and code in windows, the
// names an object imports), keyed by their content for the cache, then read
// as an object file and judged whole (writers, the code followed from its
// roots, what each writer writes, what it calls in other objects).
#include <cstddef>
#include <cstdint>

#include "judge.h"
#include "kept_findings.h"
#include "object_contents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const BytesAt bytes_at = [&](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        return offset <= size && length <= size - offset ? data + offset : nullptr;
    };
    first_look(bytes_at);
    dynamic_names(bytes_at);
    member_cache_key(data, size);
    const ObjectContents object = read_object_contents(data, size);
    if (!object.is_object) return 0;
    const ObjectFinding finding = judge_object("fuzzed", object);
    judge_imports(finding, ProvidedSwitches{{"free", ProvidedSwitch{"other", "switches FTZ on", "free in other"}}});
    return 0;
}
