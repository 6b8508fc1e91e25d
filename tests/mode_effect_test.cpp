// What a function writes to the mode register, found from its machine code
// alone: each row a small function (assembled with as, aarch64-linux-gnu-as
// and arm-linux-gnueabihf-as, its bytes pasted beside the assembly) and what
// it writes on every path. The analysis runs on any host, so every row runs here.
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

// AArch64 and A32 instructions are little-endian words.
Bytes words(std::initializer_list<std::uint32_t> list) {
    Bytes bytes;
    for (const std::uint32_t word : list) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}

// T32's are one or two little-endian halfwords, in the order objdump shows.
Bytes halfwords(std::initializer_list<std::uint16_t> list) {
    Bytes bytes;
    for (const std::uint16_t halfword : list) {
        bytes.push_back(static_cast<std::uint8_t>(halfword));
        bytes.push_back(static_cast<std::uint8_t>(halfword >> 8));
    }
    return bytes;
}

constexpr std::uint32_t kFtz = 0x8000, kDaz = 0x40, kTowardZero = 0x6000;  // MXCSR
constexpr std::uint32_t kFz = 0x1000000, kRModeTowardZero = 0xC00000;      // FPCR, FPSCR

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

    // 32-bit ARM, A32 (assembled with arm-linux-gnueabihf-as)
    {"start_up", CodeFamily::arm32,  // GCC's crtfastmath.o, built -marm
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3833401,                                       // 04: orr r3, r3, #0x1000000
         0xeee13a10,                                       // 08: vmsr fpscr, r3
         0xe12fff1e,                                       // 0c: bx lr
     }),
     {{0x08, {set(kFz)}}}, {set(kFz)}, true},
    {"clears_fz_with_bic", CodeFamily::arm32,
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3c33401,                                       // 04: bic r3, r3, #0x1000000
         0xeee13a10,                                       // 08: vmsr fpscr, r3
         0xe12fff1e,                                       // 0c: bx lr
     }),
     {{0x08, {cleared(kFz)}}}, {cleared(kFz)}, true},
    {"clears_fz_with_mvn_and_and", CodeFamily::arm32,
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3e02401,                                       // 04: mvn r2, #0x1000000
         0xe0033002,                                       // 08: and r3, r3, r2
         0xeee13a10,                                       // 0c: vmsr fpscr, r3
         0xe12fff1e,                                       // 10: bx lr
     }),
     {{0x0c, {cleared(kFz)}}}, {cleared(kFz)}, true},
    {"rounds_toward_zero", CodeFamily::arm32,
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3833503,                                       // 04: orr r3, r3, #0xc00000
         0xeee13a10,                                       // 08: vmsr fpscr, r3
         0xe12fff1e,                                       // 0c: bx lr
     }),
     {{0x08, {set(kRModeTowardZero)}}}, {set(kRModeTowardZero)}, true},
    // The call takes r0: the value put back is the one pushed.
    {"save_set_restore_through_push_and_pop", CodeFamily::arm32,
     words({
         0xeef10a10,                                       // 00: vmrs r0, fpscr
         0xe92d4001,                                       // 04: push {r0, lr}
         0xe3800401,                                       // 08: orr r0, r0, #0x1000000
         0xeee10a10,                                       // 0c: vmsr fpscr, r0
         0xeb0003fe,                                       // 10: bl 1010
         0xe8bd4001,                                       // 14: pop {r0, lr}
         0xeee10a10,                                       // 18: vmsr fpscr, r0
         0xe12fff1e,                                       // 1c: bx lr
     }),
     {{0x0c, {set(kFz)}}, {0x18, {kEntry}}}, {kEntry}, true},
    {"save_set_restore_through_a_frame_slot", CodeFamily::arm32,
     words({
         0xe92d4010,                                       // 00: push {r4, lr}
         0xe24dd008,                                       // 04: sub sp, sp, #8
         0xeef10a10,                                       // 08: vmrs r0, fpscr
         0xe58d0004,                                       // 0c: str r0, [sp, #4]
         0xe3800401,                                       // 10: orr r0, r0, #0x1000000
         0xeee10a10,                                       // 14: vmsr fpscr, r0
         0xe12fff32,                                       // 18: blx r2
         0xe59d0004,                                       // 1c: ldr r0, [sp, #4]
         0xeee10a10,                                       // 20: vmsr fpscr, r0
         0xe28dd008,                                       // 24: add sp, sp, #8
         0xe8bd8010,                                       // 28: pop {r4, pc}
     }),
     {{0x14, {set(kFz)}}, {0x20, {kEntry}}}, {kEntry}, true},
    {"kept_in_a_callee_saved_register", CodeFamily::arm32,
     words({
         0xe92d4010,                                       // 00: push {r4, lr}
         0xeef14a10,                                       // 04: vmrs r4, fpscr
         0xe3840401,                                       // 08: orr r0, r4, #0x1000000
         0xeee10a10,                                       // 0c: vmsr fpscr, r0
         0xeb0003fe,                                       // 10: bl 1010
         0xeee14a10,                                       // 14: vmsr fpscr, r4
         0xe8bd8010,                                       // 18: pop {r4, pc}
     }),
     {{0x0c, {set(kFz)}}, {0x14, {kEntry}}}, {kEntry}, true},
    {"lost_in_a_caller_saved_register", CodeFamily::arm32,
     words({
         0xeef11a10,                                       // 00: vmrs r1, fpscr
         0xeb0003fe,                                       // 04: bl 1004
         0xeee11a10,                                       // 08: vmsr fpscr, r1
         0xe12fff1e,                                       // 0c: bx lr
     }),
     {{0x08, {kNotShown}}}, {kNotShown}, true},
    // A conditional instruction runs on one path and not on the other.
    {"orrne", CodeFamily::arm32,
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3500000,                                       // 04: cmp r0, #0
         0x13833401,                                       // 08: orrne r3, r3, #0x1000000
         0xeee13a10,                                       // 0c: vmsr fpscr, r3
         0xe12fff1e,                                       // 10: bx lr
     }),
     {{0x0c, {kEntry, set(kFz)}}}, {kEntry, set(kFz)}, true},
    // Where ORRNE ran, BICEQ does not, and the other way round.
    {"orrne_then_biceq", CodeFamily::arm32,
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3500000,                                       // 04: cmp r0, #0
         0x13833401,                                       // 08: orrne r3, r3, #0x1000000
         0x03c33401,                                       // 0c: biceq r3, r3, #0x1000000
         0xeee13a10,                                       // 10: vmsr fpscr, r3
         0xe12fff1e,                                       // 14: bx lr
     }),
     {{0x10, {set(kFz), cleared(kFz)}}}, {set(kFz), cleared(kFz)}, true},
    // The write runs only where the read did.
    {"read_and_written_by_one_condition", CodeFamily::arm32,
     words({
         0xe3500000,                                       // 00: cmp r0, #0
         0x1ef13a10,                                       // 04: vmrsne r3, fpscr
         0x13833401,                                       // 08: orrne r3, r3, #0x1000000
         0x1ee13a10,                                       // 0c: vmsrne fpscr, r3
         0xe12fff1e,                                       // 10: bx lr
     }),
     {{0x0c, {set(kFz)}}}, {kEntry, set(kFz)}, true},
    {"returns_early_by_a_condition", CodeFamily::arm32,
     words({
         0xe3500000,                                       // 00: cmp r0, #0
         0x012fff1e,                                       // 04: bxeq lr
         0xeef13a10,                                       // 08: vmrs r3, fpscr
         0xe3833401,                                       // 0c: orr r3, r3, #0x1000000
         0xeee13a10,                                       // 10: vmsr fpscr, r3
         0xe12fff1e,                                       // 14: bx lr
     }),
     {{0x10, {set(kFz)}}}, {kEntry, set(kFz)}, true},
    {"loaded_from_a_global", CodeFamily::arm32,
     words({
         0xe59f300c,                                       // 00: ldr r3, [pc, #12]
         0xe08f3003,                                       // 04: add r3, pc, r3
         0xe5933000,                                       // 08: ldr r3, [r3]
         0xeee13a10,                                       // 0c: vmsr fpscr, r3
         0xe12fff1e,                                       // 10: bx lr
         0x00000100,                                       // 14: .word 0x100
     }),
     {{0x0c, {kNotShown}}}, {kNotShown}, true},
    {"loaded_from_a_literal", CodeFamily::arm32,
     words({
         0xe59f3004,                                       // 00: ldr r3, [pc, #4]
         0xeee13a10,                                       // 04: vmsr fpscr, r3
         0xe12fff1e,                                       // 08: bx lr
         0x01000000,                                       // 0c: .word 0x1000000
     }),
     {{0x04, {constant(kFz)}}}, {constant(kFz)}, true},
    {"argument_written_straight", CodeFamily::arm32,
     words({
         0xeee10a10,                                       // 00: vmsr fpscr, r0
         0xe12fff1e,                                       // 04: bx lr
     }),
     {{0x00, {kNotShown}}}, {kNotShown}, true},
    {"built_with_movw_and_movt", CodeFamily::arm32,
     words({
         0xe3003000,                                       // 00: movw r3, #0
         0xe3403100,                                       // 04: movt r3, #0x100
         0xeee13a10,                                       // 08: vmsr fpscr, r3
         0xe12fff1e,                                       // 0c: bx lr
     }),
     {{0x08, {constant(kFz)}}}, {constant(kFz)}, true},
    {"indirect_branch", CodeFamily::arm32,
     words({
         0xe3a00401,                                       // 00: mov r0, #0x1000000
         0xeee10a10,                                       // 04: vmsr fpscr, r0
         0xe12fff13,                                       // 08: bx r3
     }),
     {{0x04, {constant(kFz)}}}, {}, false},
    {"tail_call_out", CodeFamily::arm32,
     words({
         0xeef10a10,                                       // 00: vmrs r0, fpscr
         0xe3800401,                                       // 04: orr r0, r0, #0x1000000
         0xeee10a10,                                       // 08: vmsr fpscr, r0
         0xea0003fe,                                       // 0c: b 100c
     }),
     {{0x08, {set(kFz)}}}, {set(kFz)}, true},
    // The call does not return (__stack_chk_fail): past it, the constant the
    // code loads is no instruction, though it reads as a branch back.
    {"call_before_a_literal_pool", CodeFamily::arm32,
     words({
         0xeef13a10,                                       // 00: vmrs r3, fpscr
         0xe3833401,                                       // 04: orr r3, r3, #0x1000000
         0xe59f2004,                                       // 08: ldr r2, [pc, #4]
         0xeee13a10,                                       // 0c: vmsr fpscr, r3
         0xeb0003fe,                                       // 10: bl 1010
         0xeafffffa,                                       // 14: .word 0xeafffffa (b 4)
     }),
     {{0x0c, {set(kFz)}}}, {}, false},
    {"loop", CodeFamily::arm32,
     words({
         0xeef11a10,                                       // 00: vmrs r1, fpscr
         0xe3811401,                                       // 04: orr r1, r1, #0x1000000
         0xe2522001,                                       // 08: subs r2, r2, #1
         0x1afffffc,                                       // 0c: bne 4
         0xeee11a10,                                       // 10: vmsr fpscr, r1
         0xe12fff1e,                                       // 14: bx lr
     }),
     {{0x10, {set(kFz)}}}, {set(kFz)}, true},

    // 32-bit ARM, T32 (assembled with arm-linux-gnueabihf-as -mthumb)
    {"start_up", CodeFamily::thumb32,  // GCC's crtfastmath.o, Debian's (T32)
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0xf043, 0x7380,                                   // 04: orr.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 08: vmsr fpscr, r3
         0x4770,                                           // 0c: bx lr
         0xbf00,                                           // 0e: nop
     }),
     {{0x08, {set(kFz)}}}, {set(kFz)}, true},
    {"clears_fz_with_bic", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0xf023, 0x7380,                                   // 04: bic.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 08: vmsr fpscr, r3
         0x4770,                                           // 0c: bx lr
     }),
     {{0x08, {cleared(kFz)}}}, {cleared(kFz)}, true},
    {"clears_fz_with_mov_and_bics", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0xf04f, 0x7280,                                   // 04: mov.w r2, #0x1000000
         0x4393,                                           // 08: bics r3, r2
         0xeee1, 0x3a10,                                   // 0a: vmsr fpscr, r3
         0x4770,                                           // 0e: bx lr
     }),
     {{0x0a, {cleared(kFz)}}}, {cleared(kFz)}, true},
    {"rounds_toward_zero", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0xf443, 0x0340,                                   // 04: orr.w r3, r3, #0xc00000
         0xeee1, 0x3a10,                                   // 08: vmsr fpscr, r3
         0x4770,                                           // 0c: bx lr
     }),
     {{0x08, {set(kRModeTowardZero)}}}, {set(kRModeTowardZero)}, true},
    {"save_set_restore_through_push_and_pop", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x0a10,                                   // 00: vmrs r0, fpscr
         0xb501,                                           // 04: push {r0, lr}
         0xf040, 0x7080,                                   // 06: orr.w r0, r0, #0x1000000
         0xeee1, 0x0a10,                                   // 0a: vmsr fpscr, r0
         0xf000, 0xfffe,                                   // 0e: bl 100e
         0xe8bd, 0x4001,                                   // 12: ldmia.w sp!, {r0, lr}
         0xeee1, 0x0a10,                                   // 16: vmsr fpscr, r0
         0x4770,                                           // 1a: bx lr
     }),
     {{0x0a, {set(kFz)}}, {0x16, {kEntry}}}, {kEntry}, true},
    // Stored through the frame pointer, loaded through sp.
    {"save_set_restore_through_a_frame_slot", CodeFamily::thumb32,
     halfwords({
         0xb590,                                           // 00: push {r4, r7, lr}
         0xb083,                                           // 02: sub sp, #12
         0xaf00,                                           // 04: add r7, sp, #0
         0xeef1, 0x3a10,                                   // 06: vmrs r3, fpscr
         0x607b,                                           // 0a: str r3, [r7, #4]
         0xf043, 0x7380,                                   // 0c: orr.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 10: vmsr fpscr, r3
         0x4790,                                           // 14: blx r2
         0x9b01,                                           // 16: ldr r3, [sp, #4]
         0xeee1, 0x3a10,                                   // 18: vmsr fpscr, r3
         0xb003,                                           // 1c: add sp, #12
         0xbd90,                                           // 1e: pop {r4, r7, pc}
     }),
     {{0x10, {set(kFz)}}, {0x18, {kEntry}}}, {kEntry}, true},
    {"pre_and_post_index", CodeFamily::thumb32,
     halfwords({
         0xe92d, 0x4030,                                   // 00: stmdb sp!, {r4, r5, lr}
         0xeef1, 0x5a10,                                   // 04: vmrs r5, fpscr
         0x4629,                                           // 08: mov r1, r5
         0xf045, 0x7580,                                   // 0a: orr.w r5, r5, #0x1000000
         0xeee1, 0x5a10,                                   // 0e: vmsr fpscr, r5
         0xf84d, 0x1d04,                                   // 12: str.w r1, [sp, #-4]!
         0xf000, 0xfffe,                                   // 16: bl 1016
         0xf85d, 0x1b04,                                   // 1a: ldr.w r1, [sp], #4
         0xeee1, 0x1a10,                                   // 1e: vmsr fpscr, r1
         0xe8bd, 0x8030,                                   // 22: ldmia.w sp!, {r4, r5, pc}
     }),
     {{0x0e, {set(kFz)}}, {0x1e, {kEntry}}}, {kEntry}, true},
    {"it_orrne", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0x2800,                                           // 04: cmp r0, #0
         0xbf18,                                           // 06: it ne
         0xf043, 0x7380,                                   // 08: orrne.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 0c: vmsr fpscr, r3
         0x4770,                                           // 10: bx lr
     }),
     {{0x0c, {kEntry, set(kFz)}}}, {kEntry, set(kFz)}, true},
    {"ite_orrne_biceq", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0x2800,                                           // 04: cmp r0, #0
         0xbf14,                                           // 06: ite ne
         0xf043, 0x7380,                                   // 08: orrne.w r3, r3, #0x1000000
         0xf023, 0x7380,                                   // 0c: biceq.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 10: vmsr fpscr, r3
         0x4770,                                           // 14: bx lr
     }),
     {{0x10, {set(kFz), cleared(kFz)}}}, {set(kFz), cleared(kFz)}, true},
    // Past the IT block, its condition no longer applies.
    {"it_returns_early", CodeFamily::thumb32,
     halfwords({
         0x2800,                                           // 00: cmp r0, #0
         0xbf08,                                           // 02: it eq
         0x4770,                                           // 04: bxeq lr
         0xeef1, 0x3a10,                                   // 06: vmrs r3, fpscr
         0xf043, 0x7380,                                   // 0a: orr.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 0e: vmsr fpscr, r3
         0x4770,                                           // 12: bx lr
     }),
     {{0x0e, {set(kFz)}}}, {kEntry, set(kFz)}, true},
    {"cbz", CodeFamily::thumb32,
     halfwords({
         0xb128,                                           // 00: cbz r0, e
         0xeef1, 0x3a10,                                   // 02: vmrs r3, fpscr
         0xf043, 0x7380,                                   // 06: orr.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 0a: vmsr fpscr, r3
         0x4770,                                           // 0e: bx lr
     }),
     {{0x0a, {set(kFz)}}}, {kEntry, set(kFz)}, true},
    {"beq_w", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0x2800,                                           // 04: cmp r0, #0
         0xf000, 0x8002,                                   // 06: beq.w e
         0xf043, 0x7380,                                   // 0a: orr.w r3, r3, #0x1000000
         0xeee1, 0x3a10,                                   // 0e: vmsr fpscr, r3
         0x4770,                                           // 12: bx lr
     }),
     {{0x0e, {kEntry, set(kFz)}}}, {kEntry, set(kFz)}, true},
    // As in A32; where T32's pc stands in a word is not known, so the
    // halfword before the constant is taken for data too.
    {"call_before_a_literal_pool", CodeFamily::thumb32,
     halfwords({
         0xeef1, 0x3a10,                                   // 00: vmrs r3, fpscr
         0xf043, 0x7380,                                   // 04: orr.w r3, r3, #0x1000000
         0x4a02,                                           // 08: ldr r2, [pc, #8]
         0xeee1, 0x3a10,                                   // 0a: vmsr fpscr, r3
         0xf000, 0xfffe,                                   // 0e: bl 100e
         0xbf00,                                           // 12: nop
         0xe7f6, 0xbf00,                                   // 14: .word 0xbf00e7f6 (b.n 4; nop)
     }),
     {{0x0a, {set(kFz)}}}, {}, false},
    {"loaded_from_a_global", CodeFamily::thumb32,
     halfwords({
         0xf64f, 0x73f4,                                   // 00: movw r3, #:lower16:(g - (pc at 08))
         0xf6cf, 0x73f8,                                   // 04: movt r3, #:upper16:(g - (pc at 08))
         0x447b,                                           // 08: add r3, pc
         0x681b,                                           // 0a: ldr r3, [r3, #0]
         0xeee1, 0x3a10,                                   // 0c: vmsr fpscr, r3
         0x4770,                                           // 10: bx lr
     }),
     {{0x0c, {kNotShown}}}, {kNotShown}, true},
    {"argument_written_straight", CodeFamily::thumb32,
     halfwords({
         0xeee1, 0x0a10,                                   // 00: vmsr fpscr, r0
         0x4770,                                           // 04: bx lr
     }),
     {{0x00, {kNotShown}}}, {kNotShown}, true},
    {"built_with_movw_and_movt", CodeFamily::thumb32,
     halfwords({
         0xf240, 0x0300,                                   // 00: movw r3, #0
         0xf2c0, 0x1300,                                   // 04: movt r3, #0x100
         0xeee1, 0x3a10,                                   // 08: vmsr fpscr, r3
         0x4770,                                           // 0c: bx lr
     }),
     {{0x08, {constant(kFz)}}}, {constant(kFz)}, true},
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
                             const char* family = info.param.family == CodeFamily::aarch64   ? "aarch64_"
                                                  : info.param.family == CodeFamily::x86_32  ? "x86_32_"
                                                  : info.param.family == CodeFamily::arm32   ? "a32_"
                                                  : info.param.family == CodeFamily::thumb32 ? "t32_"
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
    // A32: VMRS, VMSR, ORR, ORRNE, PUSH, POP, STR and LDR at sp, BNE back,
    // BL, BLX, BX LR, BIC of sp, a literal load, VPUSH.
    const std::vector<std::uint32_t> a32_pieces = {0xeef13a10, 0xeee13a10, 0xe3833401, 0x13833401, 0xe92d4001,
                                                   0xe8bd4001, 0xe58d0004, 0xe59d0004, 0x1afffffc, 0xeb0003fe,
                                                   0xe12fff32, 0x012fff1e, 0xe3cdd007, 0xe59f3004, 0xed2d8b02};
    // T32: the same, and IT, ITE, CBZ, B.N back, PUSH.W, POP.W, STR.W with
    // write-back, TBB.
    const std::vector<Bytes> t32_pieces = {
        halfwords({0xeef1, 0x3a10}), halfwords({0xeee1, 0x3a10}), halfwords({0xf043, 0x7380}), halfwords({0xbf18}),
        halfwords({0xbf14}), halfwords({0xb128}), halfwords({0xe7f0}), halfwords({0xb501}), halfwords({0xbd01}),
        halfwords({0xe92d, 0x4030}), halfwords({0xe8bd, 0x8030}), halfwords({0xf84d, 0x1d04}), halfwords({0x4790}),
        halfwords({0xf000, 0xfffe}), halfwords({0xe8df, 0xf003}), halfwords({0x9b01}), halfwords({0xb083})};
    for (int i = 0; i < 100; ++i) {
        Bytes x86, arm, a32, t32;
        for (int n = 0; n < 40; ++n) {
            const Bytes& piece = x86_pieces[random() % x86_pieces.size()];
            x86.insert(x86.end(), piece.begin(), piece.end());
            const Bytes word = words({arm_pieces[random() % arm_pieces.size()]});
            arm.insert(arm.end(), word.begin(), word.end());
            const Bytes a32_word = words({a32_pieces[random() % a32_pieces.size()]});
            a32.insert(a32.end(), a32_word.begin(), a32_word.end());
            const Bytes& t32_piece = t32_pieces[random() % t32_pieces.size()];
            t32.insert(t32.end(), t32_piece.begin(), t32_piece.end());
        }
        inputs.push_back(x86);
        inputs.push_back(arm);
        inputs.push_back(a32);
        inputs.push_back(t32);
    }
    for (const Bytes& bytes : inputs) {
        for (const CodeFamily family : {CodeFamily::x86_64, CodeFamily::x86_32, CodeFamily::aarch64, CodeFamily::arm32,
                                        CodeFamily::thumb32}) {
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
    const Bytes a32 = words({0xeafffffe});  // b .
    const Bytes t32 = halfwords({0xe7fe});  // b.n .
    for (const auto& c : {std::make_pair(CodeFamily::x86_64, x86), std::make_pair(CodeFamily::aarch64, arm),
                          std::make_pair(CodeFamily::arm32, a32), std::make_pair(CodeFamily::thumb32, t32)}) {
        const FunctionModeEffect effect = mode_effect_of_function(c.first, c.second.data(), c.second.size());
        EXPECT_TRUE(effect.complete);
        EXPECT_TRUE(effect.writers.empty());
        EXPECT_TRUE(effect.at_return.empty());
    }
}

}  // namespace
