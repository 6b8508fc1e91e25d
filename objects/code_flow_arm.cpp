// AArch64's flow of control: fixed 4-byte little-endian words, decoded here.
#include "code_flow.h"

namespace {

std::uint32_t word_at(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

std::int64_t signed_field(std::uint32_t word, unsigned low, unsigned bits) {
    const std::uint64_t field = (word >> low) & ((1ull << bits) - 1);
    return static_cast<std::int64_t>(field << (64 - bits)) >> (64 - bits);
}

// ADRP's page, or 0 where the word is not one.
std::uint64_t adrp_page(std::uint32_t word, std::uint64_t address, unsigned* register_number) {
    if ((word & 0x9F000000) != 0x90000000) return 0;
    const std::int64_t pages = signed_field(word, 5, 19) * 4 + ((word >> 29) & 3);
    *register_number = word & 0x1F;
    return (address & ~0xFFFull) + static_cast<std::uint64_t>(pages * 4096);
}

} // namespace

Flow aarch64_flow::at(const std::uint8_t* code, std::size_t size, std::uint64_t address) {
    Flow flow;
    if (size < 4 || address % 4 != 0) return flow;
    const std::uint32_t word = word_at(code);
    flow.length = 4;
    flow.kind = Flow::Kind::next;
    if ((word & 0x7C000000) == 0x14000000) { // B, BL
        flow.kind = (word & 0x80000000) ? Flow::Kind::call : Flow::Kind::jump;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 0, 26) * 4);
    } else if ((word & 0xFF000010) == 0x54000000) { // B.cond
        flow.kind = (word & 0xF) >= 14 ? Flow::Kind::jump : Flow::Kind::branch;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 5, 19) * 4);
    } else if ((word & 0x7E000000) == 0x34000000) { // CBZ, CBNZ
        flow.kind = Flow::Kind::branch;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 5, 19) * 4);
    } else if ((word & 0x7E000000) == 0x36000000) { // TBZ, TBNZ
        flow.kind = Flow::Kind::branch;
        flow.target = address + static_cast<std::uint64_t>(signed_field(word, 5, 14) * 4);
    } else if ((word & 0xFFFFFC1F) == 0xD63F0000) { // BLR: a call the code does not show
        flow.kind = Flow::Kind::call;
    } else if ((word & 0xFFFFFC1F) == 0xD61F0000 || (word & 0xFFFFFC1F) == 0xD65F0000 || // BR, RET
               (word & 0xFFE0001F) == 0xD4200000 || (word & 0xFFFF0000) == 0) {           // BRK, UDF
        flow.kind = Flow::Kind::stop;
    } else {
        unsigned page_register = 0;
        const std::uint64_t page = adrp_page(word, address, &page_register);
        // ADRP then ADD of the same register: the address of a datum. ADRP
        // then LDR of a slot from it, then BR: a PLT's stub, through that slot.
        if (page != 0 && size >= 8) {
            const std::uint32_t after = word_at(code + 4);
            const bool same_register = ((after >> 5) & 0x1F) == page_register;
            if ((after & 0xFFC00000) == 0x91000000 && same_register) {
                flow.address_taken = page + ((after >> 10) & 0xFFF);
            } else if ((after & 0xFFC00000) == 0xF9400000 && same_register && size >= 16) {
                const std::uint64_t slot = page + ((after >> 10) & 0xFFF) * 8;
                const unsigned loaded = after & 0x1F;
                for (std::size_t at = 8; at + 4 <= 16; at += 4) {
                    const std::uint32_t next = word_at(code + at);
                    if ((next & 0xFFFFFC1F) == 0xD61F0000 && ((next >> 5) & 0x1F) == loaded) {
                        flow.kind = Flow::Kind::jump;
                        flow.slot = slot;
                        flow.length = at + 4;
                    }
                }
            }
        }
    }
    return flow;
}

