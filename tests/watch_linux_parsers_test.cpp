// The Linux watcher's readers of what the kernel and files tell: /proc maps
// lines, perf's mmap records, #! lines and ELF interpreters, a shell's words
// for a launch that failed, and the instructions a hook carries out in place.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <elf.h>
#include <link.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linux/watcher.h"

namespace {

using namespace ptrace_watch;

// A mapping on one line, to compare and to read in a failure.
std::string text_of(const Mapping& mapping, bool with_device = true) {
    char text[160];
    std::snprintf(text, sizeof text, "%llx-%llx %s offset %llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end), mapping.executable ? "x" : "-",
                  static_cast<unsigned long long>(mapping.offset));
    std::string line = text;
    if (with_device) {
        std::snprintf(text, sizeof text, " device %llx:%llx", static_cast<unsigned long long>(mapping.device >> 32),
                      static_cast<unsigned long long>(mapping.device & 0xFFFFFFFF));
        line += text;
    }
    return line + " inode " + std::to_string(mapping.inode) + " \"" + mapping.path + "\"";
}

// A folder of its own for a test's files, gone after it.
class Scratch {
public:
    Scratch() {
        std::string pattern = testing::TempDir() + "flush_trace_parsers_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A little-endian ELF file of the class that `Header` and `ProgramHeader`
// are of: a PT_LOAD, then a PT_INTERP naming `interpreter` where it is not "".
template <typename Header, typename ProgramHeader>
std::string elf_file(unsigned char elf_class, const std::string& interpreter) {
    Header header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elf_class;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(ProgramHeader);
    header.e_phnum = interpreter.empty() ? 1 : 2;
    ProgramHeader load{};
    load.p_type = PT_LOAD;
    load.p_filesz = sizeof header; // bytes that a reader taking the wrong entry would name
    ProgramHeader interp{};
    interp.p_type = PT_INTERP;
    interp.p_offset = sizeof header + 2 * sizeof(ProgramHeader);
    interp.p_filesz = interpreter.size() + 1;
    std::string file;
    put(file, header);
    put(file, load);
    if (!interpreter.empty()) {
        put(file, interp);
        file += interpreter;
        file += '\0';
    }
    return file;
}
std::string elf64(const std::string& interpreter) { return elf_file<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, interpreter); }
std::string elf32(const std::string& interpreter) { return elf_file<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, interpreter); }

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// --- /proc maps ------------------------------------------------------------

struct MapsCase {
    const char* name;
    std::string text;
    std::vector<std::string> mappings;
};
// A case shown by its name in a failure, not as bytes.
void PrintTo(const MapsCase& a_case, std::ostream* out) { *out << a_case.name; }

const MapsCase kMapsCases[] = {
    {"file_executable",
     "00400000-00452000 r-xp 00001000 08:02 173521                     /usr/bin/dbus-daemon\n",
     {"400000-452000 x offset 1000 device 8:2 inode 173521 \"/usr/bin/dbus-daemon\""}},
    // The kernel ends a line with no path with a space after the inode.
    {"anonymous", "7f2a4c000000-7f2a4c021000 rw-p 00000000 00:00 0 \n",
     {"7f2a4c000000-7f2a4c021000 - offset 0 device 0:0 inode 0 \"\""}},
    {"anonymous_last_line_bare", "7f2a4c000000-7f2a4c021000 rw-p 00000000 00:00 0",
     {"7f2a4c000000-7f2a4c021000 - offset 0 device 0:0 inode 0 \"\""}},
    {"vdso", "7ffd3b5f0000-7ffd3b5f2000 r-xp 00000000 00:00 0                          [vdso]\n",
     {"7ffd3b5f0000-7ffd3b5f2000 x offset 0 device 0:0 inode 0 \"[vdso]\""}},
    {"path_with_spaces", "7f0000000000-7f0000004000 r--p 0001c000 fd:01 9876543210   /home/a b/lib  two.so\n",
     {"7f0000000000-7f0000004000 - offset 1c000 device fd:1 inode 9876543210 \"/home/a b/lib  two.so\""}},
    // The suffix stays: the name no longer opens that file (open_mapped_file
    // goes through the mapping's own link).
    {"deleted_file", "7f1000000000-7f1000001000 r-xs 00000000 00:01 2048                       /memfd:jit (deleted)\n",
     {"7f1000000000-7f1000001000 x offset 0 device 0:1 inode 2048 \"/memfd:jit (deleted)\""}},
    // With no process to ask, "\012" is read as the newline it most likely is.
    {"newline_in_a_name", "55d0c0000000-55d0c0001000 r-xp 00002000 103:0a 77 /tmp/odd\\012name.so\n",
     {"55d0c0000000-55d0c0001000 x offset 2000 device 103:a inode 77 \"/tmp/odd\nname.so\""}},
    {"several_lines",
     "00400000-00401000 r--p 00000000 08:02 10 /bin/p\n"
     "00401000-00402000 r-xp 00001000 08:02 10 /bin/p\n"
     "00402000-00403000 ---p 00000000 00:00 0 \n"
     "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n",
     {"400000-401000 - offset 0 device 8:2 inode 10 \"/bin/p\"", "401000-402000 x offset 1000 device 8:2 inode 10 \"/bin/p\"",
      "402000-403000 - offset 0 device 0:0 inode 0 \"\"",
      "ffffffffff600000-ffffffffff601000 x offset 0 device 0:0 inode 0 \"[vsyscall]\""}},
    {"empty", "", {}},
};

class ProcMaps : public testing::TestWithParam<MapsCase> {};

TEST_P(ProcMaps, Parsed) {
    std::vector<std::string> parsed;
    for (const Mapping& mapping : parse_mappings(GetParam().text, 0)) parsed.push_back(text_of(mapping));
    EXPECT_EQ(parsed, GetParam().mappings);
}

INSTANTIATE_TEST_SUITE_P(Lines, ProcMaps, testing::ValuesIn(kMapsCases), case_name<MapsCase>);

// A name that holds the four characters "\012" is written as one with a
// newline there: the process's own link for the mapping tells them apart.
TEST(ProcMapsOfAProcess, LiteralBackslashTakenFromTheMappingsLink) {
    const Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string file = scratch.write("lit\\012eral", std::string(4096, 'x'));
    std::FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    void* place = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(in), 0);
    std::fclose(in);
    ASSERT_NE(place, MAP_FAILED);
    const auto start = reinterpret_cast<std::uintptr_t>(place);
    char link[96];
    std::snprintf(link, sizeof link, "/proc/self/map_files/%llx-%llx", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(start + 4096));
    if (read_link(link).empty()) {
        munmap(place, 4096);
        GTEST_SKIP() << "no link in /proc/self/map_files for the mapping (an emulator's addresses, or a kernel "
                        "that keeps them from the process)";
    }
    std::string path;
    for (const Mapping& mapping : read_mappings(getpid())) {
        if (mapping.start == start) path = mapping.path;
    }
    munmap(place, 4096);
    EXPECT_EQ(path, file);
}

// --- perf's mmap records ---------------------------------------------------

std::string record(std::uint32_t type, const std::string& body) {
    std::string bytes;
    put(bytes, type);
    put(bytes, std::uint16_t{0}); // misc
    put(bytes, static_cast<std::uint16_t>(sizeof(perf_event_header) + body.size()));
    return bytes + body;
}

// An MMAP2 record's body, its name NUL-padded to eight bytes as the kernel
// writes it (`pad` false: the name runs to the record's end).
std::string mmap2_body(std::uint32_t pid, std::uint32_t tid, std::uint64_t start, std::uint64_t length,
                       std::uint64_t offset, std::uint64_t inode, const std::string& name, bool pad = true) {
    std::string body;
    put(body, pid);
    put(body, tid);
    put(body, start);
    put(body, length);
    put(body, offset);
    put(body, std::uint32_t{8});  // major
    put(body, std::uint32_t{2});  // minor
    put(body, inode);
    put(body, std::uint64_t{1}); // inode generation
    put(body, std::uint32_t{PROT_READ | PROT_EXEC});
    put(body, std::uint32_t{MAP_PRIVATE});
    body += name;
    if (pad) body.append(8 - name.size() % 8, '\0');
    return body;
}

const std::string kLibm = mmap2_body(100, 101, 0x7f0000001000, 0x3000, 0x2000, 4242, "/usr/lib/libm.so.6");

struct RecordCase {
    const char* name;
    std::string bytes;
    MappingRecord::Kind kind;
    pid_t pid, tid;
    std::string mapping;
};
void PrintTo(const RecordCase& a_case, std::ostream* out) { *out << a_case.name; }

const RecordCase kRecordCases[] = {
    {"file", record(PERF_RECORD_MMAP2, kLibm), MappingRecord::Kind::mapping, 100, 101,
     "7f0000001000-7f0000004000 x offset 2000 inode 4242 \"/usr/lib/libm.so.6\""},
    {"anonymous", record(PERF_RECORD_MMAP2, mmap2_body(7, 9, 0x10000, 0x1000, 0, 0, "//anon")),
     MappingRecord::Kind::mapping, 7, 9, "10000-11000 x offset 0 inode 0 \"\""},
    {"name_to_the_end", record(PERF_RECORD_MMAP2, mmap2_body(7, 7, 0x10000, 0x1000, 0, 5, "/jit/abc", false)),
     MappingRecord::Kind::mapping, 7, 7, "10000-11000 x offset 0 inode 5 \"/jit/abc\""},
    {"truncated", record(PERF_RECORD_MMAP2, kLibm.substr(0, 40)), MappingRecord::Kind::other, 0, 0, ""},
    {"shorter_than_a_header", record(PERF_RECORD_MMAP2, "").substr(0, 4), MappingRecord::Kind::other, 0, 0, ""},
    {"lost", record(PERF_RECORD_LOST, std::string(16, '\1')), MappingRecord::Kind::lost, 0, 0, ""},
    // The older record, without device and inode: not the one asked for.
    {"mmap_not_mmap2", record(PERF_RECORD_MMAP, kLibm), MappingRecord::Kind::other, 0, 0, ""},
};

class PerfRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(PerfRecords, Parsed) {
    // Bytes past the record, as the ring holds the next one: none is read.
    const std::string ring = GetParam().bytes + "next record";
    const MappingRecord told =
        parse_mapping_record(reinterpret_cast<const unsigned char*>(ring.data()), GetParam().bytes.size());
    EXPECT_EQ(told.kind, GetParam().kind);
    if (GetParam().kind != MappingRecord::Kind::mapping) return;
    EXPECT_EQ(told.pid, GetParam().pid);
    EXPECT_EQ(told.tid, GetParam().tid);
    EXPECT_EQ(text_of(told.mapping, false), GetParam().mapping);
}

INSTANTIATE_TEST_SUITE_P(Records, PerfRecords, testing::ValuesIn(kRecordCases), case_name<RecordCase>);

// --- #! lines and ELF interpreters -----------------------------------------

struct InterpreterCase {
    const char* name;
    std::string content;
    std::string interpreter;
};
void PrintTo(const InterpreterCase& a_case, std::ostream* out) { *out << a_case.name; }

const InterpreterCase kInterpreterCases[] = {
    {"script", "#!/bin/sh\necho hello\n", "/bin/sh"},
    {"space_and_arguments", "#! /usr/bin/env python3 -u\nprint()\n", "/usr/bin/env"},
    {"tab", "#!\t/bin/x\n", "/bin/x"},
    {"no_newline", "#!/bin/bash", "/bin/bash"},
    {"no_mark", "echo hello\n", ""},
    {"elf64", elf64("/lib/ld-flush-test.so.1"), "/lib/ld-flush-test.so.1"},
    {"elf32", elf32("/lib/ld-linux.so.2"), "/lib/ld-linux.so.2"},
    {"elf_static", elf64(""), ""},
};

class Interpreter : public testing::TestWithParam<InterpreterCase> {};

TEST_P(Interpreter, Named) {
    const Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    EXPECT_EQ(interpreter_of(scratch.write("command", GetParam().content)), GetParam().interpreter);
}

INSTANTIATE_TEST_SUITE_P(Files, Interpreter, testing::ValuesIn(kInterpreterCases), case_name<InterpreterCase>);

// A program as the linker made it: this one, whose loader its own program
// headers in memory name.
TEST(InterpreterOfALinkedProgram, IsTheLoaderItRunsUnder) {
    std::string loader;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
                *static_cast<std::string*>(out) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            }
            return 1; // the program is listed first
        },
        &loader);
    if (loader.empty()) GTEST_SKIP() << "this test program is linked statically: it names no loader";
    EXPECT_EQ(interpreter_of("/proc/self/exe"), loader);
}

// --- why a launch failed ---------------------------------------------------

enum class Made { nothing, directory, file };

struct LaunchCase {
    const char* name;
    Made made;
    std::string content;
    LaunchFailure failure;
    std::string reason;
    int status;
};
void PrintTo(const LaunchCase& a_case, std::ostream* out) { *out << a_case.name; }

const LaunchCase kLaunchCases[] = {
    // The file is there: what is missing is what runs it.
    {"script_interpreter_missing", Made::file, "#!/nonexistent/flush-test-shell -e\n", {LaunchStage::exec, ENOENT},
     "/nonexistent/flush-test-shell: bad interpreter: No such file or directory", 127},
    {"program_loader_missing", Made::file, elf64("/nonexistent/ld-flush-test.so"), {LaunchStage::exec, ENOENT},
     "/nonexistent/ld-flush-test.so: bad interpreter: No such file or directory", 127},
    {"missing", Made::nothing, "", {LaunchStage::exec, ENOENT}, "No such file or directory", 127},
    {"directory", Made::directory, "", {LaunchStage::exec, EACCES}, "Is a directory", 126},
    {"not_executable", Made::file, "#!/bin/sh\n", {LaunchStage::exec, EACCES}, "Permission denied", 126},
    {"binary", Made::file, elf64(""), {LaunchStage::binary, ENOEXEC}, "cannot execute binary file: Exec format error",
     126},
    {"shell_missing", Made::file, "echo hello\n", {LaunchStage::shell, ENOENT},
     "cannot run it with /bin/sh: No such file or directory", 127},
    {"shell_refused", Made::file, "echo hello\n", {LaunchStage::shell, EACCES},
     "cannot run it with /bin/sh: Permission denied", 126},
};

class LaunchFailed : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchFailed, SaidAsAShellWould) {
    const Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string file = scratch.path() + "/command";
    if (GetParam().made == Made::directory) {
        ASSERT_TRUE(std::filesystem::create_directory(file));
    }
    if (GetParam().made == Made::file) scratch.write("command", GetParam().content);
    EXPECT_EQ(launch_reason(file, GetParam().failure), GetParam().reason);
    EXPECT_EQ(launch_status(GetParam().failure), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Failures, LaunchFailed, testing::ValuesIn(kLaunchCases), case_name<LaunchCase>);

// --- instructions carried out in place -------------------------------------

// What a RIP-relative load in the table reads.
const std::uint64_t kLoaded = 0x1122334455667788;

#if defined(FLUSH_CHECK_ARCH_X86)
using Target = unsigned long long Registers::*; // nullptr: none changes
unsigned long long* slot(Registers& registers, Target target) {
    return target != nullptr ? &(registers.*target) : nullptr;
}
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
using Target = int; // x0..x30; -1: none changes
unsigned long long* slot(Registers& registers, Target target) {
    return target >= 0 ? &registers.regs[target] : nullptr;
}
constexpr std::array<unsigned char, 8> a64(std::uint32_t word) {
    return {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
            static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
}
#endif

struct InPlaceCase {
    const char* name;
    std::array<unsigned char, 8> code;
    bool is_32_bit;
    std::size_t length; // 0: not carried out in place
    Target target;
    std::uint64_t value; // what the target then holds
};
void PrintTo(const InPlaceCase& a_case, std::ostream* out) { *out << a_case.name; }

const InPlaceCase kInPlaceCases[] = {
#if defined(FLUSH_CHECK_ARCH_X86)
    {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA, 0xC3}, false, 4, nullptr, 0},
    {"endbr32", {0xF3, 0x0F, 0x1E, 0xFB}, true, 4, nullptr, 0},
    // A 32-bit move clears the upper half.
    {"mov_imm32_eax", {0xB8, 0x78, 0x56, 0x34, 0x12}, false, 5, &Registers::rax, 0x12345678},
    {"mov_imm32_eax_32_bit", {0xB8, 0x01, 0x00, 0x00, 0x00}, true, 5, &Registers::rax, 1},
    {"load_rip_relative_rax", {0x48, 0x8B, 0x05, 0x00, 0x01, 0x00, 0x00}, false, 7, &Registers::rax, kLoaded},
    {"load_rip_relative_rdi_back", {0x48, 0x8B, 0x3D, 0xC0, 0xFF, 0xFF, 0xFF}, false, 7, &Registers::rdi, kLoaded},
    {"load_rip_relative_r9", {0x4C, 0x8B, 0x0D, 0x10, 0x00, 0x00, 0x00}, false, 7, &Registers::r9, kLoaded},
    // In a 32-bit task 0x48 is an instruction of its own, and mod 00 r/m 101 an absolute address.
    {"load_rip_relative_32_bit", {0x48, 0x8B, 0x05, 0x00, 0x01, 0x00, 0x00}, true, 0, nullptr, 0},
    {"load_32_bit_operand", {0x8B, 0x05, 0x00, 0x01, 0x00, 0x00}, false, 0, nullptr, 0},
    {"store_rip_relative", {0x48, 0x89, 0x05, 0x00, 0x01, 0x00, 0x00}, false, 0, nullptr, 0},
    {"load_from_rbp", {0x48, 0x8B, 0x45, 0x08}, false, 0, nullptr, 0},
    {"endbr_lookalike", {0xF3, 0x0F, 0x1E, 0xFC}, false, 0, nullptr, 0},
    {"syscall", {0x0F, 0x05}, false, 0, nullptr, 0},
    {"ret", {0xC3}, false, 0, nullptr, 0},
#elif defined(FLUSH_CHECK_ARCH_AARCH64)
    {"movz_x8", a64(0xD2801BA8), false, 4, 8, 221}, // glibc's execve: movz x8, #221
    {"movz_x0_widest", a64(0xD29FFFE0), false, 4, 0, 0xFFFF},
    {"movz_xzr", a64(0xD280003F), false, 4, -1, 0},
    {"bti_c", a64(0xD503245F), false, 4, -1, 0},
    {"nop", a64(0xD503201F), false, 4, -1, 0},
    {"movz_shifted", a64(0xD2A00028), false, 0, -1, 0}, // movz x8, #1, lsl #16
    {"movz_w8", a64(0x52801BA8), false, 0, -1, 0},
    {"movk_x8", a64(0xF2800028), false, 0, -1, 0},
    {"bti_j", a64(0xD503249F), false, 0, -1, 0},
    {"svc", a64(0xD4000001), false, 0, -1, 0},
    {"ret", a64(0xD65F03C0), false, 0, -1, 0},
#endif
};

class InPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlace, LengthAndEffect) {
    unsigned char code[8];
    std::memcpy(code, GetParam().code.data(), sizeof code);
    ASSERT_EQ(in_place_length(code, GetParam().is_32_bit), GetParam().length);
    if (GetParam().length == 0) return;
    // The instruction stands where its displacement, if any, reaches kLoaded.
    std::int32_t displacement = 0;
    if (GetParam().length == 7) std::memcpy(&displacement, code + 3, sizeof displacement);
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(&kLoaded) - 7 - static_cast<std::int64_t>(displacement);

    Registers registers;
    std::memset(&registers, 0xA5, sizeof registers);
    Registers expected = registers;
    if (unsigned long long* target = slot(expected, GetParam().target)) *target = GetParam().value;
    ASSERT_TRUE(carry_out_in_place(getpid(), code, address, GetParam().is_32_bit, registers));
    if (unsigned long long* target = slot(registers, GetParam().target)) {
        EXPECT_EQ(*target, GetParam().value);
    }
    EXPECT_EQ(std::memcmp(&registers, &expected, sizeof registers), 0) << "another register changed";
}

INSTANTIATE_TEST_SUITE_P(Instructions, InPlace, testing::ValuesIn(kInPlaceCases), case_name<InPlaceCase>);

#if defined(FLUSH_CHECK_ARCH_X86)
// A load whose operand cannot be read is not carried out: the hook then
// cannot go on in place.
TEST(InPlaceOperand, UnreadableRefused) {
    const unsigned char code[8] = {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00};
    Registers registers;
    std::memset(&registers, 0xA5, sizeof registers);
    const Registers before = registers;
    EXPECT_FALSE(carry_out_in_place(getpid(), code, std::uint64_t{0} - 7, false, registers)); // reads address 0
    EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
}
#endif

} // namespace
