// What a function writes to the mode register, found from its machine code
// alone: each row a small function (assembled with as and
// aarch64-linux-gnu-as, its bytes pasted beside the assembly) and what it
// writes on every path. The analysis runs on any host, so every row runs here.
#include <cstdint>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mode_effect.h"

void PrintTo(const ModeValue& v, std::ostream* os) {
    if (!v.shown) {
        *os << "not shown";
        return;
    }
    *os << std::hex << "{mask 0x" << v.known_mask << ", bits 0x" << v.known_bits << "}" << std::dec;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// AArch64 instructions are little-endian words.
Bytes words(std::initializer_list<std::uint32_t> list) {
    Bytes bytes;
    for (const std::uint32_t word : list) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}

constexpr std::uint32_t kFtz = 0x8000, kDaz = 0x40, kTowardZero = 0x6000;  // MXCSR
constexpr std::uint32_t kFz = 0x1000000, kRModeTowardZero = 0xC00000;      // FPCR

const ModeValue kEntry{true, 0, 0};  // the value the function was entered with
const ModeValue kNotShown{};
ModeValue set(std::uint32_t mask) { return ModeValue{true, mask, mask}; }
ModeValue cleared(std::uint32_t mask) { return ModeValue{true, mask, 0}; }
ModeValue constant(std::uint32_t value) { return ModeValue{true, 0xFFFFFFFF, value}; }

using Writers = std::vector<std::pair<std::size_t, std::vector<ModeValue>>>;

struct EffectCase {
    const char* name;
    CodeFamily family;
    Bytes code;
    Writers writers;  // offset, and the values written there
    std::vector<ModeValue> at_return;
    bool complete;
};

void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.name; }

std::vector<ModeValue> sorted(std::vector<ModeValue> values) {
    std::sort(values.begin(), values.end());
    return values;
}

const EffectCase kCases[] = {
    // x86-64
    {"fast_math_start_up", CodeFamily::x86_64,  // GCC's crtfastmath.o
     Bytes{
         0xf3, 0x0f, 0x1e, 0xfa,                           // 00: endbr64
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 04: stmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00,   // 09: orl $0x8040,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 11: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 16: ret
     },
     {{0x11, {set(kFtz | kDaz)}}}, {set(kFtz | kDaz)}, true},
    {"through_a_register", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x8b, 0x44, 0x24, 0xfc,                           // 05: mov -0x4(%rsp),%eax
         0x0d, 0x40, 0x80, 0x00, 0x00,                     // 09: or $0x8040,%eax
         0x89, 0x44, 0x24, 0xfc,                           // 0e: mov %eax,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 12: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 17: ret
     },
     {{0x12, {set(kFtz | kDaz)}}}, {set(kFtz | kDaz)}, true},
    {"guard_restores_across_a_call", CodeFamily::x86_64,
     Bytes{
         0x53,                                             // 00: push %rbx
         0x48, 0x83, 0xec, 0x10,                           // 01: sub $0x10,%rsp
         0x0f, 0xae, 0x5c, 0x24, 0x0c,                     // 05: stmxcsr 0xc(%rsp)
         0x8b, 0x44, 0x24, 0x0c,                           // 0a: mov 0xc(%rsp),%eax
         0x89, 0x44, 0x24, 0x08,                           // 0e: mov %eax,0x8(%rsp)
         0x0d, 0x40, 0x80, 0x00, 0x00,                     // 12: or $0x8040,%eax
         0x89, 0x44, 0x24, 0x04,                           // 17: mov %eax,0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0x04,                     // 1b: ldmxcsr 0x4(%rsp)
         0x41, 0xff, 0xd4,                                 // 20: call *%r12
         0x0f, 0xae, 0x54, 0x24, 0x08,                     // 23: ldmxcsr 0x8(%rsp)
         0x48, 0x83, 0xc4, 0x10,                           // 28: add $0x10,%rsp
         0x5b,                                             // 2c: pop %rbx
         0xc3,                                             // 2d: ret
     },
     {{0x1b, {set(kFtz | kDaz)}}, {0x23, {kEntry}}}, {kEntry}, true},
    {"kept_in_a_callee_saved_register", CodeFamily::x86_64,
     Bytes{
         0x53,                                             // 00: push %rbx
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 01: stmxcsr -0x4(%rsp)
         0x8b, 0x5c, 0x24, 0xfc,                           // 06: mov -0x4(%rsp),%ebx
         0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00,   // 0a: orl $0x8040,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 12: ldmxcsr -0x4(%rsp)
         0x41, 0xff, 0xd4,                                 // 17: call *%r12
         0x89, 0x5c, 0x24, 0xfc,                           // 1a: mov %ebx,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 1e: ldmxcsr -0x4(%rsp)
         0x5b,                                             // 23: pop %rbx
         0xc3,                                             // 24: ret
     },
     {{0x12, {set(kFtz | kDaz)}}, {0x1e, {kEntry}}}, {kEntry}, true},
    {"lost_in_a_caller_saved_register", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x8b, 0x74, 0x24, 0xfc,                           // 05: mov -0x4(%rsp),%esi
         0x41, 0xff, 0xd4,                                 // 09: call *%r12
         0x89, 0x74, 0x24, 0xfc,                           // 0c: mov %esi,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 10: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 15: ret
     },
     {{0x10, {kNotShown}}}, {kNotShown}, true},
    {"red_zone_lost_to_a_call", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x41, 0xff, 0xd4,                                 // 05: call *%r12
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 08: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 0d: ret
     },
     {{0x08, {kNotShown}}}, {kNotShown}, true},
    {"clears_ftz_daz", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x81, 0x64, 0x24, 0xfc, 0xbf, 0x7f, 0xff, 0xff,   // 05: andl $0xffff7fbf,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 0d: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 12: ret
     },
     {{0x0d, {cleared(kFtz | kDaz)}}}, {cleared(kFtz | kDaz)}, true},
    {"rounds_toward_zero", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x00, 0x60, 0x00, 0x00,   // 05: orl $0x6000,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 0d: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 12: ret
     },
     {{0x0d, {set(kTowardZero)}}}, {set(kTowardZero)}, true},
    // The complement of an entry bit is no value the answer can hold.
    {"toggles_ftz", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x81, 0x74, 0x24, 0xfc, 0x00, 0x80, 0x00, 0x00,   // 05: xorl $0x8000,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 0d: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 12: ret
     },
     {{0x0d, {kNotShown}}}, {kNotShown}, true},
    {"default_constant", CodeFamily::x86_64,
     Bytes{
         0xc7, 0x44, 0x24, 0xfc, 0x80, 0x1f, 0x00, 0x00,   // 00: movl $0x1f80,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 08: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 0d: ret
     },
     {{0x08, {constant(0x1f80)}}}, {constant(0x1f80)}, true},
    {"zeroed_register", CodeFamily::x86_64,
     Bytes{
         0x31, 0xc0,                                       // 00: xor %eax,%eax
         0x89, 0x44, 0x24, 0xfc,                           // 02: mov %eax,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 06: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 0b: ret
     },
     {{0x06, {constant(0)}}}, {constant(0)}, true},
    {"bit_set_and_reset", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x0f, 0xba, 0x6c, 0x24, 0xfc, 0x0f,               // 05: btsl $0xf,-0x4(%rsp)
         0x8b, 0x44, 0x24, 0xfc,                           // 0b: mov -0x4(%rsp),%eax
         0x0f, 0xba, 0xf0, 0x06,                           // 0f: btr $0x6,%eax
         0x89, 0x44, 0x24, 0xfc,                           // 13: mov %eax,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 17: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 1c: ret
     },
     {{0x17, {ModeValue{true, kFtz | kDaz, kFtz}}}}, {ModeValue{true, kFtz | kDaz, kFtz}}, true},
    {"frame_pointer_slot", CodeFamily::x86_64,
     Bytes{
         0x55,                                             // 00: push %rbp
         0x48, 0x89, 0xe5,                                 // 01: mov %rsp,%rbp
         0x48, 0x83, 0xec, 0x10,                           // 04: sub $0x10,%rsp
         0x0f, 0xae, 0x5d, 0xfc,                           // 08: stmxcsr -0x4(%rbp)
         0x81, 0x4d, 0xfc, 0x00, 0x80, 0x00, 0x00,         // 0c: orl $0x8000,-0x4(%rbp)
         0x0f, 0xae, 0x55, 0xfc,                           // 13: ldmxcsr -0x4(%rbp)
         0xc9,                                             // 17: leave
         0xc3,                                             // 18: ret
     },
     {{0x13, {set(kFtz)}}}, {set(kFtz)}, true},
    {"vex_forms", CodeFamily::x86_64,
     Bytes{
         0xc5, 0xf8, 0xae, 0x5c, 0x24, 0xfc,               // 00: vstmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x00, 0x80, 0x00, 0x00,   // 06: orl $0x8000,-0x4(%rsp)
         0xc5, 0xf8, 0xae, 0x54, 0x24, 0xfc,               // 0e: vldmxcsr -0x4(%rsp)
         0xc3,                                             // 14: ret
     },
     {{0x0e, {set(kFtz)}}}, {set(kFtz)}, true},
    {"one_path_sets", CodeFamily::x86_64,
     Bytes{
         0x85, 0xff,                                       // 00: test %edi,%edi
         0x74, 0x12,                                       // 02: je 16
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 04: stmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00,   // 09: orl $0x8040,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 11: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 16: ret
     },
     {{0x11, {set(kFtz | kDaz)}}}, {kEntry, set(kFtz | kDaz)}, true},
    {"from_a_pointer", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x17,                                 // 00: ldmxcsr (%rdi)
         0xc3,                                             // 03: ret
     },
     {{0x00, {kNotShown}}}, {kNotShown}, true},
    {"from_rip_relative_data", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x15, 0x00, 0x01, 0x00, 0x00,         // 00: ldmxcsr 0x100(%rip)
         0xc3,                                             // 07: ret
     },
     {{0x00, {kNotShown}}}, {kNotShown}, true},
    {"fxrstor_from_a_pointer", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x0f,                                 // 00: fxrstor (%rdi)
         0xc3,                                             // 03: ret
     },
     {{0x00, {kNotShown}}}, {kNotShown}, true},
    {"fxrstor_of_its_own_fxsave", CodeFamily::x86_64,
     Bytes{
         0x48, 0x81, 0xec, 0x08, 0x02, 0x00, 0x00,         // 00: sub $0x208,%rsp
         0x0f, 0xae, 0x04, 0x24,                           // 07: fxsave (%rsp)
         0x0f, 0xae, 0x0c, 0x24,                           // 0b: fxrstor (%rsp)
         0x48, 0x81, 0xc4, 0x08, 0x02, 0x00, 0x00,         // 0f: add $0x208,%rsp
         0xc3,                                             // 16: ret
     },
     {{0x0b, {kEntry}}}, {kEntry}, true},
    {"xrstor", CodeFamily::x86_64,
     Bytes{
         0x48, 0x81, 0xec, 0x08, 0x04, 0x00, 0x00,         // 00: sub $0x408,%rsp
         0x0f, 0xae, 0x24, 0x24,                           // 07: xsave (%rsp)
         0x0f, 0xae, 0x2c, 0x24,                           // 0b: xrstor (%rsp)
         0x48, 0x81, 0xc4, 0x08, 0x04, 0x00, 0x00,         // 0f: add $0x408,%rsp
         0xc3,                                             // 16: ret
     },
     {{0x0b, {kNotShown}}}, {kNotShown}, true},
    {"indirect_jump", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00,   // 05: orl $0x8040,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 0d: ldmxcsr -0x4(%rsp)
         0xff, 0x27,                                       // 12: jmp *(%rdi)
     },
     {{0x0d, {set(kFtz | kDaz)}}}, {}, false},
    {"tail_call_out", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00,   // 05: orl $0x8040,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 0d: ldmxcsr -0x4(%rsp)
         0xe9, 0x00, 0x10, 0x00, 0x00,                     // 12: jmp 1017
     },
     {{0x0d, {set(kFtz | kDaz)}}}, {set(kFtz | kDaz)}, true},
    {"falls_off_the_end", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x81, 0x4c, 0x24, 0xfc, 0x00, 0x80, 0x00, 0x00,   // 05: orl $0x8000,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 0d: ldmxcsr -0x4(%rsp)
     },
     {{0x0d, {set(kFtz)}}}, {}, false},
    {"loop", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x8b, 0x44, 0x24, 0xfc,                           // 05: mov -0x4(%rsp),%eax
         0x0d, 0x00, 0x80, 0x00, 0x00,                     // 09: or $0x8000,%eax
         0xff, 0xc9,                                       // 0e: dec %ecx
         0x75, 0xf7,                                       // 10: jne 9
         0x89, 0x44, 0x24, 0xfc,                           // 12: mov %eax,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 16: ldmxcsr -0x4(%rsp)
         0xc3,                                             // 1b: ret
     },
     {{0x16, {set(kFtz)}}}, {set(kFtz)}, true},
    // Each pass pushes: the stack pointer differs on every one, until the
    // paths are joined; the value kept in ebx stays.
    {"loop_that_pushes", CodeFamily::x86_64,
     Bytes{
         0x55,                                             // 00: push %rbp
         0x48, 0x89, 0xe5,                                 // 01: mov %rsp,%rbp
         0x0f, 0xae, 0x5d, 0xfc,                           // 04: stmxcsr -0x4(%rbp)
         0x8b, 0x5d, 0xfc,                                 // 08: mov -0x4(%rbp),%ebx
         0x81, 0xcb, 0x00, 0x80, 0x00, 0x00,               // 0b: or $0x8000,%ebx
         0x50,                                             // 11: push %rax
         0xff, 0xc9,                                       // 12: dec %ecx
         0x75, 0xfb,                                       // 14: jne 11
         0x89, 0x5d, 0xfc,                                 // 16: mov %ebx,-0x4(%rbp)
         0x0f, 0xae, 0x55, 0xfc,                           // 19: ldmxcsr -0x4(%rbp)
         0xc9,                                             // 1d: leave
         0xc3,                                             // 1e: ret
     },
     {{0x19, {set(kFtz)}}}, {set(kFtz)}, true},
    // A counter makes each pass's state another: past the bound, the paths
    // with either mode value are joined apart, and both values stay shown.
    {"counted_loop_after_one_path_sets", CodeFamily::x86_64,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xfc,                     // 00: stmxcsr -0x4(%rsp)
         0x85, 0xff,                                       // 05: test %edi,%edi
         0x74, 0x0d,                                       // 07: je 16
         0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00,   // 09: orl $0x8040,-0x4(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xfc,                     // 11: ldmxcsr -0x4(%rsp)
         0x31, 0xc9,                                       // 16: xor %ecx,%ecx
         0x83, 0xc1, 0x01,                                 // 18: add $0x1,%ecx
         0x83, 0xf9, 0x64,                                 // 1b: cmp $0x64,%ecx
         0x75, 0xf8,                                       // 1e: jne 18
         0x0f, 0xae, 0x5c, 0x24, 0xf8,                     // 20: stmxcsr -0x8(%rsp)
         0x0f, 0xae, 0x54, 0x24, 0xf8,                     // 25: ldmxcsr -0x8(%rsp)
         0xc3,                                             // 2a: ret
     },
     {{0x11, {set(kFtz | kDaz)}}, {0x25, {kEntry, set(kFtz | kDaz)}}}, {kEntry, set(kFtz | kDaz)}, true},

    // x86, 32-bit
    // The shape of GCC's i386 crtfastmath.o: FTZ always, DAZ where FXSAVE's
    // MXCSR mask has it; the stack realigned, and FTZ set through AH.
    {"i386_start_up", CodeFamily::x86_32,
     Bytes{
         0x55,                                             // 00: push %ebp
         0x89, 0xe5,                                       // 01: mov %esp,%ebp
         0x83, 0xe4, 0xf0,                                 // 03: and $0xfffffff0,%esp
         0x81, 0xec, 0x10, 0x02, 0x00, 0x00,               // 06: sub $0x210,%esp
         0xf7, 0x45, 0x08, 0x00, 0x00, 0x00, 0x01,         // 0c: testl $0x1000000,0x8(%ebp)
         0x74, 0x27,                                       // 13: je 3c
         0x31, 0xc0,                                       // 15: xor %eax,%eax
         0x89, 0x44, 0x24, 0x2c,                           // 17: mov %eax,0x2c(%esp)
         0x0f, 0xae, 0x44, 0x24, 0x10,                     // 1b: fxsave 0x10(%esp)
         0x8b, 0x44, 0x24, 0x28,                           // 20: mov 0x28(%esp),%eax
         0xf6, 0x44, 0x24, 0x2c, 0x40,                     // 24: testb $0x40,0x2c(%esp)
         0x74, 0x03,                                       // 29: je 2e
         0x83, 0xc8, 0x40,                                 // 2b: or $0x40,%eax
         0x80, 0xcc, 0x80,                                 // 2e: or $0x80,%ah
         0x89, 0x44, 0x24, 0x0c,                           // 31: mov %eax,0xc(%esp)
         0x0f, 0xae, 0x54, 0x24, 0x0c,                     // 35: ldmxcsr 0xc(%esp)
         0xc9,                                             // 3a: leave
         0xc3,                                             // 3b: ret
         0x0f, 0xae, 0x5c, 0x24, 0x0c,                     // 3c: stmxcsr 0xc(%esp)
         0x8b, 0x44, 0x24, 0x0c,                           // 41: mov 0xc(%esp),%eax
         0xeb, 0xe7,                                       // 45: jmp 2e
     },
     {{0x35, {set(kFtz), set(kFtz | kDaz)}}}, {set(kFtz), set(kFtz | kDaz)}, true},
    // A call to the next instruction pushes its address, which the pop takes.
    {"call_to_read_its_own_address", CodeFamily::x86_32,
     Bytes{
         0x0f, 0xae, 0x5c, 0x24, 0xf8,                     // 00: stmxcsr -0x8(%esp)
         0xe8, 0x00, 0x00, 0x00, 0x00,                     // 05: call a
         0x5b,                                             // 0a: pop %ebx
         0x81, 0x4c, 0x24, 0xf8, 0x00, 0x80, 0x00, 0x00,   // 0b: orl $0x8000,-0x8(%esp)
         0x0f, 0xae, 0x54, 0x24, 0xf8,                     // 13: ldmxcsr -0x8(%esp)
         0xc3,                                             // 18: ret
     },
     {{0x13, {set(kFtz)}}}, {set(kFtz)}, true},

    // AArch64
    {"start_up_constant", CodeFamily::aarch64,  // GCC's crtfastmath.o
     words({
         0x52a02000,                                       // 00: mov w0, #0x1000000
         0xd51b4400,                                       // 04: msr fpcr, x0
         0xd65f03c0,                                       // 08: ret
     }),
     {{0x04, {constant(kFz)}}}, {constant(kFz)}, true},
    {"sets_fz", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0xb2680000,                                       // 04: orr x0, x0, #0x1000000
         0xd51b4400,                                       // 08: msr fpcr, x0
         0xd65f03c0,                                       // 0c: ret
     }),
     {{0x08, {set(kFz)}}}, {set(kFz)}, true},
    {"clears_fz_with_bic", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0xd2a02001,                                       // 04: mov x1, #0x1000000
         0x8a210000,                                       // 08: bic x0, x0, x1
         0xd51b4400,                                       // 0c: msr fpcr, x0
         0xd65f03c0,                                       // 10: ret
     }),
     {{0x0c, {cleared(kFz)}}}, {cleared(kFz)}, true},
    {"clears_fz_with_and", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0x9267f800,                                       // 04: and x0, x0, #0xfffffffffeffffff
         0xd51b4400,                                       // 08: msr fpcr, x0
         0xd65f03c0,                                       // 0c: ret
     }),
     {{0x08, {cleared(kFz)}}}, {cleared(kFz)}, true},
    {"clears_fz_with_movn_and_and_where_a_bit_is_set", CodeFamily::aarch64,
     words({
         0x361800a2,                                       // 00: tbz w2, #3, 14
         0xd53b4400,                                       // 04: mrs x0, fpcr
         0x12a02001,                                       // 08: mov w1, #0xfeffffff (movn)
         0x8a010000,                                       // 0c: and x0, x0, x1
         0xd51b4400,                                       // 10: msr fpcr, x0
         0xd65f03c0,                                       // 14: ret
     }),
     {{0x10, {cleared(kFz)}}}, {kEntry, cleared(kFz)}, true},
    {"rounds_toward_zero", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0xb26a0400,                                       // 04: orr x0, x0, #0xc00000
         0xd51b4400,                                       // 08: msr fpcr, x0
         0xd65f03c0,                                       // 0c: ret
     }),
     {{0x08, {set(kRModeTowardZero)}}}, {set(kRModeTowardZero)}, true},
    {"toggles_fz", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0xd2680000,                                       // 04: eor x0, x0, #0x1000000
         0xd51b4400,                                       // 08: msr fpcr, x0
         0xd65f03c0,                                       // 0c: ret
     }),
     {{0x08, {kNotShown}}}, {kNotShown}, true},
    {"save_set_restore_through_a_slot", CodeFamily::aarch64,
     words({
         0xa9be7bfd,                                       // 00: stp x29, x30, [sp, #-32]!
         0x910003fd,                                       // 04: mov x29, sp
         0xd53b4400,                                       // 08: mrs x0, fpcr
         0xf9000fe0,                                       // 0c: str x0, [sp, #24]
         0xb2680000,                                       // 10: orr x0, x0, #0x1000000
         0xd51b4400,                                       // 14: msr fpcr, x0
         0xd63f0040,                                       // 18: blr x2
         0xf9400fe0,                                       // 1c: ldr x0, [sp, #24]
         0xd51b4400,                                       // 20: msr fpcr, x0
         0xa8c27bfd,                                       // 24: ldp x29, x30, [sp], #32
         0xd65f03c0,                                       // 28: ret
     }),
     {{0x14, {set(kFz)}}, {0x20, {kEntry}}}, {kEntry}, true},
    {"kept_in_a_callee_saved_register", CodeFamily::aarch64,
     words({
         0xd53b4413,                                       // 00: mrs x19, fpcr
         0xb2680260,                                       // 04: orr x0, x19, #0x1000000
         0xd51b4400,                                       // 08: msr fpcr, x0
         0x94000400,                                       // 0c: bl 100c
         0xd51b4413,                                       // 10: msr fpcr, x19
         0xd65f03c0,                                       // 14: ret
     }),
     {{0x08, {set(kFz)}}, {0x10, {kEntry}}}, {kEntry}, true},
    {"lost_in_a_caller_saved_register", CodeFamily::aarch64,
     words({
         0xd53b4401,                                       // 00: mrs x1, fpcr
         0x94000400,                                       // 04: bl 1004
         0xd51b4401,                                       // 08: msr fpcr, x1
         0xd65f03c0,                                       // 0c: ret
     }),
     {{0x08, {kNotShown}}}, {kNotShown}, true},
    {"argument_written_straight", CodeFamily::aarch64,
     words({
         0xd51b4400,                                       // 00: msr fpcr, x0
         0xd65f03c0,                                       // 04: ret
     }),
     {{0x00, {kNotShown}}}, {kNotShown}, true},
    {"zero_register", CodeFamily::aarch64,
     words({
         0xd51b441f,                                       // 00: msr fpcr, xzr
         0xd65f03c0,                                       // 04: ret
     }),
     {{0x00, {constant(0)}}}, {constant(0)}, true},
    {"built_with_movk", CodeFamily::aarch64,
     words({
         0xd2800000,                                       // 00: movz x0, #0
         0xf2a02000,                                       // 04: movk x0, #0x100, lsl #16
         0xd51b4400,                                       // 08: msr fpcr, x0
         0xd65f03c0,                                       // 0c: ret
     }),
     {{0x08, {constant(kFz)}}}, {constant(kFz)}, true},
    {"loaded_from_a_literal", CodeFamily::aarch64,
     words({
         0x18000060,                                       // 00: ldr w0, 0c
         0xd51b4400,                                       // 04: msr fpcr, x0
         0xd65f03c0,                                       // 08: ret
         0x01000000,                                       // 0c: .word 0x01000000
     }),
     {{0x04, {constant(kFz)}}}, {constant(kFz)}, true},
    {"pre_and_post_index", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0xf81f0fe0,                                       // 04: str x0, [sp, #-16]!
         0x52800000,                                       // 08: mov w0, #0x0
         0xf84107e1,                                       // 0c: ldr x1, [sp], #16
         0x32080021,                                       // 10: orr w1, w1, #0x1000000
         0xd51b4401,                                       // 14: msr fpcr, x1
         0xd65f03c0,                                       // 18: ret
     }),
     {{0x14, {set(kFz)}}}, {set(kFz)}, true},
    {"one_path_sets", CodeFamily::aarch64,
     words({
         0xb4000080,                                       // 00: cbz x0, 10
         0xd53b4401,                                       // 04: mrs x1, fpcr
         0xb2680021,                                       // 08: orr x1, x1, #0x1000000
         0xd51b4401,                                       // 0c: msr fpcr, x1
         0xd65f03c0,                                       // 10: ret
     }),
     {{0x0c, {set(kFz)}}}, {kEntry, set(kFz)}, true},
    {"indirect_branch", CodeFamily::aarch64,
     words({
         0x52a02000,                                       // 00: mov w0, #0x1000000
         0xd51b4400,                                       // 04: msr fpcr, x0
         0xd61f0200,                                       // 08: br x16
     }),
     {{0x04, {constant(kFz)}}}, {}, false},
    {"loop", CodeFamily::aarch64,
     words({
         0xd53b4401,                                       // 00: mrs x1, fpcr
         0xb2680021,                                       // 04: orr x1, x1, #0x1000000
         0xf1000442,                                       // 08: subs x2, x2, #0x1
         0x54ffffc1,                                       // 0c: b.ne 4
         0xd51b4401,                                       // 10: msr fpcr, x1
         0xd65f03c0,                                       // 14: ret
     }),
     {{0x10, {set(kFz)}}}, {set(kFz)}, true},
    {"tail_call_out", CodeFamily::aarch64,
     words({
         0xd53b4400,                                       // 00: mrs x0, fpcr
         0xb2680000,                                       // 04: orr x0, x0, #0x1000000
         0xd51b4400,                                       // 08: msr fpcr, x0
         0x14000400,                                       // 0c: b 100c
     }),
     {{0x08, {set(kFz)}}}, {set(kFz)}, true},
};

class ModeEffects : public testing::TestWithParam<EffectCase> {};

TEST_P(ModeEffects, OnEveryPath) {
    const EffectCase& c = GetParam();
    const FunctionModeEffect effect = mode_effect_of_function(c.family, c.code.data(), c.code.size());
    Writers writers;
    for (const WriterEffect& w : effect.writers) writers.emplace_back(w.offset, w.written);
    Writers expected;
    for (const auto& w : c.writers) expected.emplace_back(w.first, sorted(w.second));
    EXPECT_EQ(writers, expected);
    EXPECT_EQ(effect.at_return, sorted(c.at_return));
    EXPECT_EQ(effect.complete, c.complete);
}

INSTANTIATE_TEST_SUITE_P(Functions, ModeEffects, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EffectCase>& info) {
                             const char* family = info.param.family == CodeFamily::aarch64  ? "aarch64_"
                                                  : info.param.family == CodeFamily::x86_32 ? "x86_32_"
                                                                                            : "x86_64_";
                             return std::string(family) + info.param.name;
                         });

// A run of diamonds, each setting another bit of the mode on one way: more
// paths than are followed apart, joined where they meet.
Bytes diamonds(unsigned count, std::size_t* writer) {
    Bytes code = {0x0f, 0xae, 0x5c, 0x24, 0xfc,  // stmxcsr -0x4(%rsp)
                  0x8b, 0x44, 0x24, 0xfc};       // mov -0x4(%rsp),%eax
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t one = 1u << (7 + i % 16);
        const Bytes diamond = {0x85, 0xff,  // test %edi,%edi
                               0x74, 0x05,  // je past the or
                               0x0d, static_cast<std::uint8_t>(one), static_cast<std::uint8_t>(one >> 8),
                               static_cast<std::uint8_t>(one >> 16), 0x00};  // or $one,%eax
        code.insert(code.end(), diamond.begin(), diamond.end());
    }
    *writer = code.size() + 4;
    const Bytes end = {0x89, 0x44, 0x24, 0xfc,        // mov %eax,-0x4(%rsp)
                       0x0f, 0xae, 0x54, 0x24, 0xfc,  // ldmxcsr -0x4(%rsp)
                       0xc3};                         // ret
    code.insert(code.end(), end.begin(), end.end());
    return code;
}

TEST(ModeEffectBounds, ManyPathsEnd) {
    std::size_t writer = 0;
    const Bytes code = diamonds(16, &writer);
    const FunctionModeEffect effect = mode_effect_of_function(CodeFamily::x86_64, code.data(), code.size());
    EXPECT_TRUE(effect.complete);
    ASSERT_EQ(effect.writers.size(), 1u);
    EXPECT_EQ(effect.writers[0].offset, writer);
    EXPECT_FALSE(effect.writers[0].written.empty());
    EXPECT_FALSE(effect.at_return.empty());
}

// Far too many to follow at all: the work stops, and says it is not complete.
TEST(ModeEffectBounds, TooManyPathsAreNotComplete) {
    std::size_t writer = 0;
    const Bytes code = diamonds(20000, &writer);
    const FunctionModeEffect effect = mode_effect_of_function(CodeFamily::x86_64, code.data(), code.size());
    EXPECT_FALSE(effect.complete);
}

// Bytes that are no function: the answer may be anything, but it comes
// back, without a crash (also under the sanitizers).
TEST(ModeEffectBounds, GarbageEnds) {
    std::mt19937 random(20240601);
    std::vector<Bytes> inputs = {Bytes(64, 0x00), Bytes(64, 0xff), Bytes(64, 0xcc), Bytes{0x0f}, Bytes{0x0f, 0xae},
                                 Bytes{0xd5, 0x3b}};
    for (int i = 0; i < 300; ++i) {
        Bytes bytes(1 + random() % 512);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
        inputs.push_back(bytes);
    }
    // Runs of writers, readers, branches and stack moves, mixed at random.
    const std::vector<Bytes> x86_pieces = {
        {0x0f, 0xae, 0x5c, 0x24, 0xfc}, {0x0f, 0xae, 0x54, 0x24, 0xfc}, {0x0f, 0xae, 0x04, 0x24}, {0x0f, 0xae, 0x0c, 0x24},
        {0x81, 0x4c, 0x24, 0xfc, 0x40, 0x80, 0x00, 0x00}, {0x50}, {0x58}, {0x74, 0xf0}, {0xeb, 0x02}, {0x75, 0x80},
        {0x83, 0xe4, 0xf0}, {0x48, 0x83, 0xec, 0x10}, {0xc9}, {0xe8, 0x00, 0x00, 0x00, 0x00}, {0x80, 0xcc, 0x80}};
    const std::vector<std::uint32_t> arm_pieces = {0xd53b4400, 0xd51b4400, 0xb2680000, 0xa9be7bfd, 0xa8c27bfd,
                                                   0xf81f0fe0, 0xf84107e1, 0x54ffffc1, 0xb4000080, 0x94000400,
                                                   0x927cecff, 0xd63f0040, 0x18000060, 0x17fffffd};
    for (int i = 0; i < 100; ++i) {
        Bytes x86, arm;
        for (int n = 0; n < 40; ++n) {
            const Bytes& piece = x86_pieces[random() % x86_pieces.size()];
            x86.insert(x86.end(), piece.begin(), piece.end());
            const Bytes word = words({arm_pieces[random() % arm_pieces.size()]});
            arm.insert(arm.end(), word.begin(), word.end());
        }
        inputs.push_back(x86);
        inputs.push_back(arm);
    }
    for (const Bytes& bytes : inputs) {
        for (const CodeFamily family : {CodeFamily::x86_64, CodeFamily::x86_32, CodeFamily::aarch64}) {
            const FunctionModeEffect effect = mode_effect_of_function(family, bytes.data(), bytes.size());
            for (const WriterEffect& w : effect.writers) {
                EXPECT_LT(w.offset, bytes.size());
                EXPECT_FALSE(w.written.empty());
            }
        }
    }
}

// A jump to itself never returns, and is followed to its end.
TEST(ModeEffectBounds, JumpToItself) {
    const Bytes x86 = {0xeb, 0xfe};  // jmp .
    const Bytes arm = words({0x14000000});  // b .
    for (const auto& c : {std::make_pair(CodeFamily::x86_64, x86), std::make_pair(CodeFamily::aarch64, arm)}) {
        const FunctionModeEffect effect = mode_effect_of_function(c.first, c.second.data(), c.second.size());
        EXPECT_TRUE(effect.complete);
        EXPECT_TRUE(effect.writers.empty());
        EXPECT_TRUE(effect.at_return.empty());
    }
}

}  // namespace
