// The first look at an object's code, which reads it in windows: a writer's
// bytes are found wherever they stand, across a window's edge too.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

#include "object_contents.h"

namespace {

constexpr std::size_t kCodeOffset = 4096;
constexpr std::size_t kCodeSize = 600000; // more than two windows
constexpr std::size_t kWindow = 256 * 1024;

// A 64-bit ELF object of one machine with a section of code of zeros (no
// writer), and the bytes given placed at an offset in it.
std::vector<std::uint8_t> object_with(std::uint16_t machine, const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::vector<std::uint8_t> file(kCodeOffset + kCodeSize);
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_shoff = sizeof header;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 2;
    std::memcpy(file.data(), &header, sizeof header);
    Elf64_Shdr code{};
    code.sh_type = SHT_PROGBITS;
    code.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    code.sh_offset = kCodeOffset;
    code.sh_size = kCodeSize;
    std::memcpy(file.data() + sizeof header + sizeof(Elf64_Shdr), &code, sizeof code);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(kCodeOffset + at));
    return file;
}

FirstLook look_at(const std::vector<std::uint8_t>& file) {
    return first_look([&](std::uint64_t offset, std::size_t length) -> const std::uint8_t* {
        return offset <= file.size() && length <= file.size() - offset ? file.data() + offset : nullptr;
    });
}

struct Placed {
    const char* what;
    std::uint16_t machine;
    std::vector<std::uint8_t> bytes;
    std::size_t at;
};

class FirstLookFinds : public ::testing::TestWithParam<Placed> {};

TEST_P(FirstLookFinds, AWriterWhereverItStands) {
    const Placed& placed = GetParam();
    const FirstLook look = look_at(object_with(placed.machine, placed.bytes, placed.at));
    EXPECT_TRUE(look.is_object);
    EXPECT_TRUE(look.may_write) << placed.what << " at " << placed.at;
}

const std::vector<std::uint8_t> kLdmxcsr{0x0F, 0xAE, 0x10};                  // ldmxcsr (%rax)
const std::vector<std::uint8_t> kVldmxcsr{0xC4, 0xE1, 0x78, 0xAE, 0x10};     // vldmxcsr (%rax), three-byte VEX
const std::vector<std::uint8_t> kMsrFpcr{0x00, 0x44, 0x1B, 0xD5};            // msr fpcr, x0

INSTANTIATE_TEST_SUITE_P(
    Places, FirstLookFinds,
    ::testing::Values(Placed{"LDMXCSR", EM_X86_64, kLdmxcsr, 0},
                      Placed{"LDMXCSR", EM_X86_64, kLdmxcsr, kCodeSize - 3},
                      // The opcode the first window's last byte, the operand the next one's.
                      Placed{"LDMXCSR", EM_X86_64, kLdmxcsr, kWindow - 2},
                      Placed{"LDMXCSR", EM_X86_64, kLdmxcsr, kWindow - 1},
                      Placed{"VLDMXCSR", EM_X86_64, kVldmxcsr, kWindow - 4},
                      Placed{"VLDMXCSR", EM_X86_64, kVldmxcsr, 2 * kWindow - 40},
                      Placed{"MSR FPCR", EM_AARCH64, kMsrFpcr, kWindow - 4},
                      Placed{"MSR FPCR", EM_AARCH64, kMsrFpcr, kWindow},
                      Placed{"MSR FPCR", EM_AARCH64, kMsrFpcr, kCodeSize - 4}));

TEST(FirstLook, CodeWithoutAWriterNeedsNoMore) {
    for (const std::uint16_t machine : {EM_X86_64, EM_AARCH64}) {
        const FirstLook look = look_at(object_with(machine, {}, 0));
        EXPECT_TRUE(look.is_object);
        EXPECT_FALSE(look.may_write) << "machine " << machine;
    }
}

TEST(FirstLook, CodePastTheEndIsReadWhole) {
    std::vector<std::uint8_t> file = object_with(EM_X86_64, {}, 0);
    file.resize(kCodeOffset + kWindow + 100); // cut inside the second window
    EXPECT_TRUE(look_at(file).may_write);
}

} // namespace
