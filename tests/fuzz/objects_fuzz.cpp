// Fuzzing the object readers (ELF and PE) and what the scan does with what
// they read: any bytes, read as an object file and judged whole (writers,
// the code followed from its roots, what each writer writes).
#include <cstddef>
#include <cstdint>

#include "judge.h"
#include "object_contents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ObjectContents object = read_object_contents(data, size);
    if (object.is_object) judge_object("fuzzed", object);
    return 0;
}
