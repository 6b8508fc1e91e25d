// The archive reader on archives made here with libarchive's writer, or laid
// out by hand where the writer makes no such thing (a static library's
// symbol table): what it visits, under which names, with which bytes, and
// what it reports on damaged, oversized and too deeply nested input.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archives.h"

namespace {

struct Member {
    std::string name;
    std::string bytes;
    // The bytes are written this many times: a large member without a large
    // string.
    std::size_t repeat = 1;
    // Whether the header declares the size (zip then streams the member
    // with its sizes after the data).
    bool declare_size = true;
    // Other kinds of member: AE_IFDIR, AE_IFLNK (to link), a hard link (to
    // link, with hard_link set).
    unsigned type = AE_IFREG;
    std::string link = "";
    bool hard_link = false;
};

la_ssize_t append(archive*, void* out, const void* buffer, std::size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// An archive in libarchive's format and filter of these names ("" for none).
std::string write_archive(const char* format, const char* filter, const std::vector<Member>& members) {
    std::string out;
    archive* writer = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(writer, format), ARCHIVE_OK) << format;
    if (*filter != '\0') {
        EXPECT_EQ(archive_write_add_filter_by_name(writer, filter), ARCHIVE_OK) << filter;
    }
    archive_write_set_bytes_in_last_block(writer, 1);
    EXPECT_EQ(archive_write_open2(writer, &out, nullptr, append, nullptr, nullptr), ARCHIVE_OK);
    for (const Member& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.type);
        if (member.type == AE_IFLNK) archive_entry_set_symlink(entry, member.link.c_str());
        if (member.hard_link) archive_entry_set_hardlink(entry, member.link.c_str());
        archive_entry_set_perm(entry, 0644);
        if (member.declare_size) archive_entry_set_size(entry, member.bytes.size() * member.repeat);
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        for (std::size_t i = 0; i < member.repeat; ++i) archive_write_data(writer, member.bytes.data(), member.bytes.size());
        archive_write_finish_entry(writer);
        archive_entry_free(entry);
    }
    EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
    return out;
}

std::string zip(const std::vector<Member>& members) { return write_archive("zip", "", members); }
std::string tar(const char* filter, const std::vector<Member>& members) {
    return write_archive("ustar", filter, members);
}

// One member of a GNU ar archive: a 60-byte header, the data padded to an
// even length.
std::string ar_member(const std::string& name, const std::string& data) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644",
                  data.size());
    return std::string(header, 60) + data + (data.size() % 2 != 0 ? "\n" : "");
}

// A static library as GNU ar writes one: a symbol table, a table of the
// names too long for a header, then the objects.
std::string static_library(const std::string& short_object, const std::string& long_name,
                           const std::string& long_object) {
    const std::string symbols = std::string("\0\0\0\1\0\0\0\x44" "foo\0", 12);
    const std::string names = long_name + "/\n";
    return "!<arch>\n" + ar_member("/", symbols) + ar_member("//", names) + ar_member("a.o/", short_object) +
           ar_member("/0", long_object);
}

std::string sparse_bytes() {
    std::string bytes(400000, '\0');
    bytes.replace(0, 4, "head");
    bytes.replace(150000, 3, "mid");
    return bytes;
}

// A pax archive of one sparse member: "head" at 0, "mid" at 150000, and a
// hole to its end at 400000, which the archive tells by the size alone.
std::string sparse_tar() {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_pax(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open2(writer, &out, nullptr, append, nullptr, nullptr);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "sparse.bin");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, 400000);
    archive_entry_sparse_add_entry(entry, 0, 4);
    archive_entry_sparse_add_entry(entry, 150000, 3);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    // The writer takes the whole file and leaves out the holes itself.
    const std::string bytes = sparse_bytes();
    archive_write_data(writer, bytes.data(), bytes.size());
    archive_entry_free(entry);
    EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
    return out;
}

// Bytes that start like an object file of this kind, and go on for a while.
std::string object(const char* magic, const std::string& tag) {
    std::string bytes = magic + tag;
    bytes.resize(300, 'x');
    return bytes;
}
std::string elf(const std::string& tag) { return object("\x7f" "ELF\2\1\1", tag); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Seen {
    bool read = false;
    Pairs members;
    Pairs problems;
};

MemberVisit record_members(Seen& seen) {
    return [&seen](const std::string& name, const std::uint8_t* data, std::size_t size) {
        seen.members.emplace_back(name, std::string(reinterpret_cast<const char*>(data), size));
    };
}
ArchiveProblem record_problems(Seen& seen) {
    return [&seen](const std::string& where, const std::string& what) { seen.problems.emplace_back(where, what); };
}

Seen read_memory(const std::string& bytes, const std::string& name, const ArchiveLimits& limits = {}) {
    Seen seen;
    seen.read = read_archive_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), name, limits,
                                    record_members(seen), record_problems(seen));
    return seen;
}

// Through a file that can seek, as flush_scan reads a file named to it.
Seen read_file(const std::string& bytes, const std::string& name, const ArchiveLimits& limits = {}) {
    Seen seen;
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return seen;
    }
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fflush(file);
    std::rewind(file);
    seen.read = read_archive_fd(fileno(file), name, limits, record_members(seen), record_problems(seen));
    std::fclose(file);
    return seen;
}

// Through a pipe, which cannot seek: zip is read as a stream.
Seen read_pipe(const std::string& bytes, const std::string& name, const ArchiveLimits& limits = {}) {
    Seen seen;
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return seen;
    }
    // The reader may stop before the end; the writer then meets a closed pipe.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&bytes, fd = ends[1]] {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        close(fd);
    });
    seen.read = read_archive_fd(ends[0], name, limits, record_members(seen), record_problems(seen));
    close(ends[0]);
    writer.join();
    return seen;
}

// The members seen against those expected: names in order, then bytes,
// telling where they part rather than printing them whole.
void expect_members(const Pairs& seen, const Pairs& expected) {
    std::vector<std::string> seen_names, expected_names;
    for (const auto& member : seen) seen_names.push_back(member.first);
    for (const auto& member : expected) expected_names.push_back(member.first);
    ASSERT_EQ(seen_names, expected_names);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string& got = seen[i].second;
        const std::string& want = expected[i].second;
        if (got == want) continue;
        std::size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        ADD_FAILURE() << seen[i].first << ": " << got.size() << " bytes where " << want.size()
                      << " were expected, differing from byte " << at;
    }
}

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// --- Which bytes are an archive ----------------------------------------

struct MagicCase {
    const char* what;
    std::string bytes;
    bool archive;
};

std::string at_257(const std::string& start, const std::string& magic) {
    std::string bytes = start;
    bytes.resize(257, '\0');
    return bytes + magic + std::string(50, '\0');
}

TEST(LooksLikeArchive, ByMagicAlone) {
    const MagicCase cases[] = {
        {"zip", "PK\3\4rest", true},
        {"empty zip", std::string("PK\5\6", 4) + std::string(18, '\0'), true},
        {"gzip", "\x1f\x8b\x08", true},
        {"bzip2", "BZh91AY&SY", true},
        {"BZh without a block size", "BZhello", false},
        {"xz", std::string("\xfd" "7zXZ\0\0", 7), true},
        {"xz cut short", "\xfd" "7zXZ", false},
        {"zstd", "\x28\xb5\x2f\xfd\x00", true},
        {"ar", "!<arch>\ndebian-binary", true},
        {"ar without its newline", "!<arch>", false},
        {"ustar", at_257("member", std::string("ustar\0" "00", 8)), true},
        {"GNU tar", at_257("member", "ustar  "), true},
        {"ustar cut short", at_257("member", "usta").substr(0, 261), false},
        {"ELF with ustar at 257", at_257("\x7f" "ELF\2\1\1", "ustar"), false},
        {"PE with ustar at 257", at_257("MZ\x90", "ustar"), false},
        {"text", "#!/bin/sh\necho PK\3\4\n", false},
        {"spreadsheet", "PK\1\2", false},
        {"nothing", "", false},
    };
    for (const MagicCase& c : cases) {
        EXPECT_EQ(looks_like_archive(bytes_of(c.bytes), c.bytes.size()), c.archive) << c.what;
    }
    EXPECT_FALSE(looks_like_archive(nullptr, 0));
}

// --- Formats, names and bytes ------------------------------------------

struct FormatCase {
    const char* what;
    std::string name;
    std::string bytes;
    Pairs members;
};

std::vector<FormatCase> format_cases() {
    const std::string core = elf("core");
    const std::string inner = elf("inner");
    const std::string libfoo = elf("libfoo");
    const std::string record = "pkg/_core.so,sha256=x,300\n";
    const std::string changelog = write_archive("raw", "gzip", {{"changelog", "foo (1.0) unstable\n"}});
    std::vector<FormatCase> cases = {
        {"wheel holding a zip", "pkg-1.0-cp311-linux_x86_64.whl",
         zip({{"pkg/_core.so", core},
              {"pkg/data.zip", zip({{"inner.so", inner}})},
              {"pkg-1.0.dist-info/RECORD", record}}),
         {{"pkg-1.0-cp311-linux_x86_64.whl!pkg/_core.so", core},
          {"pkg-1.0-cp311-linux_x86_64.whl!pkg/data.zip!inner.so", inner},
          {"pkg-1.0-cp311-linux_x86_64.whl!pkg-1.0.dist-info/RECORD", record}}},
        {"conda package", "foo.conda",
         zip({{"metadata.json", "{\"conda_pkg_format_version\": 2}"},
              {"pkg-foo.tar.zst", tar("zstd", {{"lib/libfoo.so", libfoo}})},
              {"info-foo.tar.zst", tar("zstd", {{"info/index.json", "{}"}})}}),
         {{"foo.conda!metadata.json", "{\"conda_pkg_format_version\": 2}"},
          {"foo.conda!pkg-foo.tar.zst!lib/libfoo.so", libfoo},
          {"foo.conda!info-foo.tar.zst!info/index.json", "{}"}}},
        {"Debian package", "foo.deb",
         write_archive("arsvr4", "",
                       {{"debian-binary", "2.0\n"},
                        {"control.tar.xz", tar("xz", {{"./control", "Package: foo\n"}})},
                        {"data.tar.xz", tar("xz", {{"./usr/lib/x/libfoo.so", libfoo}})}}),
         {{"foo.deb!debian-binary", "2.0\n"},
          {"foo.deb!control.tar.xz!control", "Package: foo\n"},
          {"foo.deb!data.tar.xz!usr/lib/x/libfoo.so", libfoo}}},
        {"static library", "libfoo.a", static_library(elf("a"), "a_name_longer_than_sixteen.o", elf("long")),
         {{"libfoo.a!a.o", elf("a")}, {"libfoo.a!a_name_longer_than_sixteen.o", elf("long")}}},
        {"plain tar", "x.tar", tar("", {{"lib/libx.so", libfoo}}), {{"x.tar!lib/libx.so", libfoo}}},
        // A gzipped changelog holds no archive: it is a member like any other.
        {"compressed file, no archive", "doc.tar", tar("", {{"./usr/share/doc/foo/changelog.gz", changelog}}),
         {{"doc.tar!usr/share/doc/foo/changelog.gz", changelog}}},
        {"executables that hold archive magic", "odd.zip",
         zip({{"elf.so", at_257("\x7f" "ELF\2\1\1", "ustar")}, {"setup.exe", "MZ" + zip({{"a", "b"}})}}),
         {{"odd.zip!elf.so", at_257("\x7f" "ELF\2\1\1", "ustar")}, {"odd.zip!setup.exe", "MZ" + zip({{"a", "b"}})}}},
        {"empty zip", "empty.zip", zip({}), {}},
        {"sparse member that ends in a hole", "sparse.tar", sparse_tar(), {{"sparse.tar!sparse.bin", sparse_bytes()}}},
    };
    for (const char* filter : {"gzip", "bzip2", "xz", "zstd"}) {
        const std::string name = std::string("x.tar.") + filter;
        cases.push_back({filter, name, tar(filter, {{"lib/libx.so", libfoo}, {"README", "read me\n"}}),
                         {{name + "!lib/libx.so", libfoo}, {name + "!README", "read me\n"}}});
    }
    return cases;
}

TEST(ReadArchive, FormatsNamesAndBytes) {
    for (const FormatCase& c : format_cases()) {
        for (const auto& [how, read] : {std::make_pair("memory", read_memory), std::make_pair("file", read_file),
                                       std::make_pair("pipe", read_pipe)}) {
            SCOPED_TRACE(std::string(c.what) + " from " + how);
            const Seen seen = read(c.bytes, c.name, ArchiveLimits{});
            EXPECT_TRUE(seen.read);
            expect_members(seen.members, c.members);
            EXPECT_EQ(seen.problems, Pairs{});
        }
    }
}

// --- Damaged, oversized and deep input ---------------------------------

// Bytes that do not compress, so that a cut lands where it is meant to.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct TruncatedCase {
    const char* what;
    std::string name;
    std::string whole;
    std::string where;
};

TEST(ReadArchive, TruncatedKeepsEarlierMembers) {
    // libarchive's decompressors hand over 64 KiB at a time, and a block cut
    // short is lost whole: the cut comes well past the first.
    const std::vector<Member> members = {
        {"first.so", elf("first")}, {"big.bin", noise(256 * 1024)}, {"last.so", elf("last")}};
    const TruncatedCase cases[] = {
        {"tar", "cut.tar", tar("", members), "cut.tar!big.bin"},
        {"tar.gz", "cut.tar.gz", tar("gzip", members), "cut.tar.gz!big.bin"},
        {"tar.xz", "cut.tar.xz", tar("xz", members), "cut.tar.xz!big.bin"},
        {"zip", "cut.zip", zip(members), "cut.zip!big.bin"},
    };
    for (const TruncatedCase& c : cases) {
        const std::string cut = c.whole.substr(0, c.whole.size() * 3 / 4);
        for (const auto& [how, read] : {std::make_pair("memory", read_memory), std::make_pair("pipe", read_pipe)}) {
            SCOPED_TRACE(std::string(c.what) + " from " + how);
            const Seen seen = read(cut, c.name, ArchiveLimits{});
            EXPECT_TRUE(seen.read);
            expect_members(seen.members, (Pairs{{c.name + "!first.so", elf("first")}}));
            ASSERT_EQ(seen.problems.size(), 1u);
            EXPECT_EQ(seen.problems[0].first, c.where);
            EXPECT_FALSE(seen.problems[0].second.empty());
        }
    }
}

ArchiveLimits one_mebibyte() {
    ArchiveLimits limits;
    limits.member_bytes = 1 << 20;
    return limits;
}

// 128 MiB of zeros, deflated to about 128 KiB, its size in the central
// directory alone: a stream read learns it only at the end.
std::string zip_bomb() {
    return zip({{"bomb.so", std::string(1 << 20, '\0'), 128, false}, {"after.so", elf("after")}});
}

TEST(ReadArchive, ZipBombStopsAtTheBound) {
    const std::string bomb = zip_bomb();
    const Pairs after = {{"bomb.zip!after.so", elf("after")}};

    // Read in place, the central directory tells the size: nothing inflated.
    Seen seen = read_memory(bomb, "bomb.zip", one_mebibyte());
    EXPECT_TRUE(seen.read);
    expect_members(seen.members, after);
    EXPECT_EQ(seen.problems,
              (Pairs{{"bomb.zip!bomb.so", "member of 134217728 bytes, larger than the 1 MiB bound: not read"}}));

    // Streamed, inflating stops at the bound.
    seen = read_pipe(bomb, "bomb.zip", one_mebibyte());
    EXPECT_TRUE(seen.read);
    expect_members(seen.members, after);
    EXPECT_EQ(seen.problems, (Pairs{{"bomb.zip!bomb.so", "member larger than the 1 MiB bound: read stopped there"}}));
}

// A zip whose headers say its member holds 1000 bytes where 4 MiB inflate.
std::string lying_zip() {
    std::string bytes = zip({{"liar.so", std::string(4 << 20, '\0')}, {"after.so", elf("after")}});
    const auto set_size = [&bytes](std::size_t at) {
        const char thousand[4] = {'\xe8', '\x03', '\0', '\0'};
        bytes.replace(at, 4, thousand, 4);
    };
    set_size(22);  // the local header's uncompressed size
    const std::size_t central = bytes.find("PK\1\2");
    EXPECT_NE(central, std::string::npos);
    set_size(central + 24);
    return bytes;
}

TEST(ReadArchive, MemberLargerThanDeclaredStopsThere) {
    const Seen seen = read_memory(lying_zip(), "liar.zip");
    EXPECT_TRUE(seen.read);
    expect_members(seen.members, (Pairs{{"liar.zip!after.so", elf("after")}}));
    EXPECT_EQ(seen.problems,
              (Pairs{{"liar.zip!liar.so", "member holds more than its declared 1000 bytes: read stopped there"}}));
}

// Resident memory, in KiB, from /proc/self/status: the line "VmHWM:" (the
// peak) or "VmRSS:" (now).
long resident_kib(const char* line_start) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, std::strlen(line_start), line_start) == 0) return std::stol(line.substr(std::strlen(line_start)));
    }
    return -1;
}

TEST(ReadArchive, ZipBombMemoryStaysBounded) {
    const std::string bomb = zip_bomb();
    // Writing 5 to clear_refs starts the peak afresh.
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5" << std::flush;
    if (!clear_refs || resident_kib("VmHWM:") < 0) GTEST_SKIP() << "this system cannot reset or show a peak of resident memory";
    const long before = resident_kib("VmRSS:");
    const Seen seen = read_pipe(bomb, "bomb.zip", one_mebibyte());
    EXPECT_EQ(seen.members.size(), 1u);
    // 128 MiB inflate; the reader holds at most its 1 MiB and its buffers.
    EXPECT_LT(resident_kib("VmHWM:") - before, 32 * 1024);
}

TEST(ReadArchive, NestingDeeperThanTheBound) {
    const std::string nest = zip({{"b.zip", zip({{"c.tar.gz", tar("gzip", {{"d.so", elf("d")}})}})}});
    ArchiveLimits two;
    two.depth = 2;
    Seen seen = read_memory(nest, "a.zip", two);
    EXPECT_TRUE(seen.read);
    expect_members(seen.members, Pairs{});
    EXPECT_EQ(seen.problems, (Pairs{{"a.zip!b.zip!c.tar.gz", "not read: nested deeper than 2 archives"}}));

    for (int depth : {3, 8}) {
        ArchiveLimits limits;
        limits.depth = depth;
        seen = read_memory(nest, "a.zip", limits);
        SCOPED_TRACE(depth);
        expect_members(seen.members, (Pairs{{"a.zip!b.zip!c.tar.gz!d.so", elf("d")}}));
        EXPECT_EQ(seen.problems, Pairs{});
    }
}

TEST(ReadArchive, OnlyRegularFilesAreVisited) {
    const std::string bytes =
        write_archive("pax", "", {{"usr/", "", 1, true, AE_IFDIR},
                                  {"usr/lib/libx.so.1", elf("x")},
                                  {"usr/lib/libx.so", "", 1, true, AE_IFLNK, "libx.so.1"},
                                  {"usr/lib/libx-again.so.1", "", 1, true, AE_IFREG, "usr/lib/libx.so.1", true},
                                  {"dev/null", "", 1, true, AE_IFCHR}});
    for (const auto& [how, read] : {std::make_pair("memory", read_memory), std::make_pair("pipe", read_pipe)}) {
        SCOPED_TRACE(how);
        const Seen seen = read(bytes, "kinds.tar", ArchiveLimits{});
        expect_members(seen.members, (Pairs{{"kinds.tar!usr/lib/libx.so.1", elf("x")}}));
        EXPECT_EQ(seen.problems, Pairs{});
    }
}

TEST(ReadArchive, NonAsciiNamesInTheCLocale) {
    ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    // Written as a program in a UTF-8 locale writes them: zip marks the
    // names as UTF-8, pax stores them in its own header.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) GTEST_SKIP() << "this system has no C.UTF-8 locale to write the archives in";
    const locale_t before = uselocale(utf8);
    const std::string name = "lib/\xc3\xbc" "ber.so";
    const std::string zipped = zip({{name, elf("u")}});
    const std::string tarred = write_archive("pax", "", {{name, elf("u")}});
    uselocale(before);
    freelocale(utf8);

    for (const auto& [archive_name, bytes] : {std::make_pair("u.zip", zipped), std::make_pair("u.tar", tarred)}) {
        const Seen seen = read_memory(bytes, archive_name);
        expect_members(seen.members, (Pairs{{archive_name + ("!" + name), elf("u")}}));
        EXPECT_EQ(seen.problems, Pairs{});
        // The reader takes UTF-8 for the names while it reads, and only then.
        EXPECT_EQ(uselocale(locale_t{}), before);
    }
}

// A zip's local header, stored, with these sizes; no data, no central
// directory: a stream read goes by it alone.
std::string zip_local_header(const std::string& name, std::uint32_t compressed, std::uint32_t size) {
    const auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
        return out;
    };
    return "PK\3\4" + le(10, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) + le(compressed, 4) + le(size, 4) +
           le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2) + name;
}

TEST(ReadArchive, DamagedHeadersInARowStopTheRead) {
    // One good member, then 20 blocks that are no tar header, where its end
    // should be.
    std::string bytes = tar("", {{"first.so", elf("first")}});
    bytes.resize(bytes.size() - 1024);
    bytes += std::string(20 * 512, '\xff');
    const Seen seen = read_memory(bytes, "x.tar");
    EXPECT_TRUE(seen.read);
    expect_members(seen.members, (Pairs{{"x.tar!first.so", elf("first")}}));
    ASSERT_EQ(seen.problems.size(), 9u);
    for (const auto& problem : seen.problems) EXPECT_EQ(problem.first, "x.tar");
    EXPECT_EQ(seen.problems.back().second, "8 damaged headers in a row: read stopped");
}

struct FuzzCase {
    const char* what;
    std::string bytes;
    bool read;
    Pairs members;
    Pairs problems;
};

// Inputs the fuzzer found that the reader once took wrongly.
TEST(ReadArchive, FoundByFuzzing) {
    const FuzzCase cases[] = {
        // libarchive stops with no error text: the problem still says something.
        {"zip local header of zeros, then zeros", "PK\3\4" + std::string(120, '\0'), true, {{"x!", ""}},
         {{"x", "damaged (libarchive gave no reason)"}}},
        // libarchive ends the member's data early with no warning.
        {"stored member that holds less than it declares", zip_local_header("lib.so", 0, 8) + std::string(40, '\0'),
         true, {},
         {{"x!lib.so", "member ended after 0 of its declared 8 bytes: not read"},
          {"x", "damaged (libarchive gave no reason)"}}},
    };
    for (const FuzzCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Seen seen = read_memory(c.bytes, "x");
        EXPECT_EQ(seen.read, c.read);
        expect_members(seen.members, c.members);
        EXPECT_EQ(seen.problems, c.problems);
    }
}

struct NotArchiveCase {
    const char* what;
    std::string bytes;
};

TEST(ReadArchive, BytesThatAreNoArchive) {
    const NotArchiveCase cases[] = {
        {"words", "not an archive at all, just words\n"},
        {"nothing", ""},
        {"zip magic, then garbage", "PK\3\4" + noise(200)},
        {"gzip magic alone", "\x1f\x8b"},
        {"gzipped text", write_archive("raw", "gzip", {{"text", "just text\n"}})},
        {"ELF", elf("alone")},
    };
    for (const NotArchiveCase& c : cases) {
        for (const auto& [how, read] : {std::make_pair("memory", read_memory), std::make_pair("pipe", read_pipe)}) {
            SCOPED_TRACE(std::string(c.what) + " from " + how);
            const Seen seen = read(c.bytes, "x", ArchiveLimits{});
            EXPECT_FALSE(seen.read);
            expect_members(seen.members, Pairs{});
            ASSERT_EQ(seen.problems.size(), 1u);
            EXPECT_EQ(seen.problems[0].first, "x");
        }
    }
}

}  // namespace
