// AArch64: FPCR is written by MSR FPCR, Xt alone (0xD51B4400 | t), from a
// general register. Instructions are 4-byte words, little-endian whatever
// the data's order, so no decoder is needed: a word is a writer or not.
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
