// libFuzzer harness: any bytes read as a PE image the way flush_scan reads
// one (objects/pe_contents.cpp), then judged (the code followed from each
// root, each writer named), must neither crash nor read past the bytes.
// Built by hand, from the sources, with the sanitizers:
//
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined \
//       -Iobjects -Iplatform -Iflush_scan tests/fuzz/pe_fuzz.cpp \
//       objects/pe_contents.cpp objects/pe_image.cpp objects/object_contents.cpp objects/elf_code.cpp \
//       objects/writer_scan.cpp objects/code_reach.cpp objects/code_flow_x86.cpp objects/code_flow_arm.cpp \
//       objects/mode_effect_stub.cpp flush_scan/judge.cpp \
//       platform/mode_writes.cpp platform/mode_writes_x86.cpp platform/mode_writes_arm.cpp \
//       -lZydis -ldw -lelf -o pe_fuzz
//   ./pe_fuzz -max_len=65536 CORPUS SEEDS
//
// PE fixtures make good seeds (tests/pe_scan_tests.cmake builds some);
// what it finds belongs in tests/pe_contents_test.cpp's rows.
#include <cstddef>
#include <cstdint>

#include "judge.h"
#include "object_contents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // (libFuzzer's copy of the input is exactly as long: a read past it is caught.)
    const ObjectContents object = read_pe_contents(data, size);
    if (object.is_object) judge_object("fuzzed", object);
    return 0;
}
