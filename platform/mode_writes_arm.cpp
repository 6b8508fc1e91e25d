// ARM's writers of the mode, from a general register, found without a
// decoder. AArch64: FPCR is written by MSR FPCR, Xt alone (0xD51B4400 | t);
// instructions are 4-byte words, little-endian whatever the data's order, so
// a word is a writer or not. 32-bit ARM: FPSCR by VMSR FPSCR, Rt, a word in
// A32 and two halfwords in T32, where only decoding a function from its
// start tells whether one is an instruction's start.
#include "mode_writes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kMsrFpcr = 0xD51B4400; // op0 3, op1 3, CRn 4, CRm 4, op2 0
constexpr std::uint32_t kRegisterField = 0x1F;
constexpr std::size_t kWord = 4;

std::uint32_t word_at(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

bool writes_mode(std::uint32_t word) { return (word & ~kRegisterField) == kMsrFpcr; }

// VMSR FPSCR, Rt: cond 1110 1110 0001 Rt 1010 0001 0000 in A32 (the
// condition 1111 is another space), halfwords 0xEEE1 and Rt 1010 0001 0000
// in T32. VMSR's other registers (FPEXC, FPSID) differ in the 0001.
constexpr std::uint32_t kVmsrFpscr = 0x0EE10A10;
constexpr std::uint16_t kT32VmsrFirst = 0xEEE1, kT32VmsrSecond = 0x0A10;

std::uint16_t halfword_at(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

bool a32_writes_mode(std::uint32_t word) { return (word & 0x0FFF0FFF) == kVmsrFpscr && (word >> 28) != 0xF; }

bool t32_writes_mode(const std::uint8_t* bytes) {
    return halfword_at(bytes) == kT32VmsrFirst && (halfword_at(bytes + 2) & 0x0FFF) == kT32VmsrSecond;
}

// A T32 instruction is two halfwords where its first one's top five bits
// are 11101, 11110 or 11111; one otherwise.
std::size_t t32_length(std::uint16_t first) { return (first >> 11) >= 0x1D ? 4 : 2; }

bool in_data(const std::vector<DataRange>& data, std::size_t offset, std::size_t length, std::size_t* end) {
    for (const DataRange& range : data) {
        if (offset + length > range.begin && offset < range.end) {
            *end = range.end;
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::size_t> aarch64_writes::candidates(const std::uint8_t* code, std::size_t size) {
    std::vector<std::size_t> candidates;
    for (std::size_t offset = 0; offset + kWord <= size; offset += kWord) {
        if (writes_mode(word_at(code + offset))) candidates.push_back(offset);
    }
    return candidates;
}

std::vector<std::size_t> aarch64_writes::mapping_calls(const std::uint8_t* code, std::size_t size) {
    std::vector<std::size_t> calls;
    constexpr std::uint32_t kSupervisorCall = 0xD4000001; // svc #0
    for (std::size_t offset = 0; offset + 2 * kWord <= size; offset += kWord) {
        const std::uint32_t word = word_at(code + offset);
        // movz x8, #imm16: 1 10 100101 00 imm16 01000
        if ((word & 0xFFE0001F) != 0xD2800008 || word_at(code + offset + kWord) != kSupervisorCall) continue;
        const std::uint32_t number = (word >> 5) & 0xFFFF;
        if (number == 222 || number == 226 || number == 288) calls.push_back(offset); // mmap, mprotect, pkey_mprotect
    }
    return calls;
}

ModeWrite aarch64_writes::decoded(const std::uint8_t* bytes, std::size_t size) {
    ModeWrite write;
    if (size < kWord || !writes_mode(word_at(bytes))) return write;
    write.valid = true;
    write.length = kWord;
    std::memcpy(write.bytes, bytes, kWord);
    return write;
}

std::vector<std::size_t> arm32_writes::candidates(const std::uint8_t* code, std::size_t size, bool a32, bool t32) {
    std::vector<std::size_t> candidates;
    for (std::size_t offset = 0; offset + kWord <= size; offset += 2) {
        const bool a32_writer = a32 && offset % kWord == 0 && a32_writes_mode(word_at(code + offset));
        if (a32_writer || (t32 && t32_writes_mode(code + offset))) candidates.push_back(offset);
    }
    return candidates;
}

// A32's instructions are the aligned words; T32's follow one another from
// the function's start, one or two halfwords each. Data is stepped over.
std::vector<std::size_t> arm32_writes::in_function(const std::uint8_t* code, std::size_t size, bool thumb,
                                                   const std::vector<DataRange>& data) {
    std::vector<std::size_t> writers;
    std::size_t offset = 0;
    while (offset + 2 <= size) {
        std::size_t data_end = 0;
        if (in_data(data, offset, thumb ? 2 : kWord, &data_end)) {
            offset = (data_end + (thumb ? 1 : 3)) & ~std::size_t{thumb ? 1u : 3u};
            continue;
        }
        const std::size_t length = thumb ? t32_length(halfword_at(code + offset)) : kWord;
        if (offset + length > size) break;
        const bool writer = thumb ? length == 4 && t32_writes_mode(code + offset) : a32_writes_mode(word_at(code + offset));
        if (writer && !in_data(data, offset, length, &data_end)) writers.push_back(offset);
        offset += length;
    }
    return writers;
}

ModeWrite arm32_writes::decoded(const std::uint8_t* bytes, std::size_t size, bool thumb) {
    ModeWrite write;
    if (size < kWord || !(thumb ? t32_writes_mode(bytes) : a32_writes_mode(word_at(bytes)))) return write;
    write.valid = true;
    write.length = kWord;
    std::memcpy(write.bytes, bytes, kWord);
    return write;
}

#if defined(FLUSH_CHECK_ARCH_AARCH64)
std::uint64_t emulate_mode_write(const ModeWrite& write, WriterRegisters* registers) {
    const unsigned t = word_at(write.bytes) & kRegisterField;
    registers->pc += write.length;
    return t == 31 ? 0 : registers->x[t]; // register 31 is XZR in MSR, not SP
}
#endif

bool aarch64_writes::entry_call_target(const std::uint8_t* code, std::size_t size, std::uint64_t address,
                                       std::uint64_t entry, std::uint64_t* target) {
    constexpr std::size_t kEntryCode = 256; // glibc's _start is a dozen instructions
    if (entry < address || entry - address >= size || (entry - address) % kWord != 0) return false;
    const std::size_t end = std::min<std::size_t>(size, entry - address + kEntryCode);
    for (std::size_t offset = entry - address; offset + kWord <= end; offset += kWord) {
        const std::uint32_t word = word_at(code + offset);
        if ((word & 0xFC000000) == 0x94000000) { // BL: a signed 26-bit count of words
            const std::int64_t words = static_cast<std::int64_t>(static_cast<std::int32_t>(word << 6) >> 6);
            *target = address + offset + static_cast<std::uint64_t>(words * 4);
            return true;
        }
        // The entry code has left, or stops: B, BR, RET, BRK, UDF.
        const bool leaves = (word & 0xFC000000) == 0x14000000 || (word & 0xFFFFFC1F) == 0xD61F0000 ||
                            (word & 0xFFFFFC1F) == 0xD65F0000 || (word & 0xFFE0001F) == 0xD4200000 ||
                            (word & 0xFFFF0000) == 0;
        if (leaves) return false;
    }
    return false;
}
