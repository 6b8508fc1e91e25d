#include "archives.h"

#include <archive.h>
#include <archive_entry.h>
#if defined(__unix__) || defined(__APPLE__)
#include <locale.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// libarchive's errno for "Unrecognized archive format".
#ifdef EFTYPE
constexpr int kNoFormat = EFTYPE;
#else
constexpr int kNoFormat = EILSEQ;
#endif

// Damaged tar headers come back one 512-byte block at a time; past this many
// in a row the rest is taken for garbage.
constexpr int kDamagedHeadersInARow = 8;

struct Scan {
    const ArchiveLimits& limits;
    const MemberVisit& visit;
    const ArchiveProblem& problem;
};

using Reader = std::unique_ptr<archive, int (*)(archive*)>;

// libarchive turns member names into the locale's characters, and in the C
// locale gives no name at all for a zip's or a pax archive's non-ASCII one:
// while an archive is read, this thread's locale takes characters as UTF-8,
// where the system has such a locale.
struct Utf8Names {
#if defined(__unix__) || defined(__APPLE__)
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    locale_t before = utf8 != locale_t{} ? uselocale(utf8) : locale_t{};

    Utf8Names() = default;
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
    ~Utf8Names() {
        if (utf8 == locale_t{}) return;
        uselocale(before);
        freelocale(utf8);
    }
#endif
};

bool starts_with(const std::uint8_t* data, std::size_t size, std::size_t offset, const char* magic,
                 std::size_t length) {
    return size >= offset + length && std::memcmp(data + offset, magic, length) == 0;
}

bool is_executable(const std::uint8_t* data, std::size_t size) {
    return starts_with(data, size, 0, "\x7f" "ELF", 4) || starts_with(data, size, 0, "MZ", 2);
}

// gzip, bzip2 (its block size a digit), xz, zstd: streams that may hold a
// tar, or only one compressed file.
bool is_compressed(const std::uint8_t* data, std::size_t size) {
    return starts_with(data, size, 0, "\x1f\x8b", 2) ||
           (starts_with(data, size, 0, "BZh", 3) && size > 3 && data[3] >= '1' && data[3] <= '9') ||
           starts_with(data, size, 0, "\xfd" "7zXZ\0", 6) || starts_with(data, size, 0, "\x28\xb5\x2f\xfd", 4);
}

std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? text : "damaged (libarchive gave no reason)";
}

// "1.5 GiB", "64 MiB", "100 bytes".
std::string size_words(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string words = text;
    if (words.size() > 2 && words.compare(words.size() - 2, 2, ".0") == 0) words.resize(words.size() - 2);
    return words + " " + units[unit];
}

// Whether this filter is decoded inside libarchive: a support call that
// answers ARCHIVE_WARN has fallen back on an external program, which a scan
// of untrusted files never starts. Asked on a reader of its own, since a
// support call cannot be taken back.
bool built_in(int (*support)(archive*)) {
    Reader probe(archive_read_new(), archive_read_free);
    return probe != nullptr && support(probe.get()) == ARCHIVE_OK;
}

// A reader for the formats and filters named here and no others: never
// "all", which may start programs, and never raw, which takes any bytes for
// an archive.
Reader new_reader() {
    static const auto filters = [] {
        std::vector<int (*)(archive*)> chosen;
        for (auto support : {archive_read_support_filter_none, archive_read_support_filter_gzip,
                             archive_read_support_filter_bzip2, archive_read_support_filter_xz,
                             archive_read_support_filter_zstd}) {
            if (built_in(support)) chosen.push_back(support);
        }
        return chosen;
    }();
    Reader reader(archive_read_new(), archive_read_free);
    if (reader == nullptr) return reader;
    // Seekable zip reads the central directory where the input can seek
    // (memory, a regular file); streamable takes over on a pipe and for an
    // empty zip.
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_support_format_zip_streamable(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_ar(reader.get());
    for (auto support : filters) support(reader.get());
    return reader;
}

// The member's name, without the "./" that tar and .deb archives put first.
std::string member_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) return "?";
    while (name[0] == '.' && name[1] == '/') name += 2;
    return name;
}

// Regular files, and ar members, whose mode carries no file type. Hard links
// were read where their file was.
bool is_file(archive_entry* entry) {
    const auto type = archive_entry_filetype(entry);
    return (type == AE_IFREG || type == 0) && archive_entry_hardlink(entry) == nullptr;
}

// A static library's symbol and long-name tables, which are no members.
bool is_ar_index(archive* a, const std::string& name) {
    if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_AR) return false;
    return name == "/" || name == "//" || name == "/SYM64/" || name.compare(0, 9, "__.SYMDEF") == 0;
}

enum class MemberRead { whole, passed_over, archive_broken };

// Reads the data of the entry just read into bytes: up to its declared size
// where it has one, and never past the bound.
MemberRead read_member(archive* a, archive_entry* entry, const std::string& name, const Scan& scan,
                       std::vector<std::uint8_t>& bytes) {
    const std::uint64_t bound = std::min<std::uint64_t>(scan.limits.member_bytes, bytes.max_size());
    const bool declared = archive_entry_size_is_set(entry) != 0;
    const auto declared_size = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (declared && declared_size > bound) {
        scan.problem(name, "member of " + std::to_string(declared_size) + " bytes, larger than the " +
                               size_words(bound) + " bound: not read");
        return MemberRead::passed_over;
    }
    const std::uint64_t most = declared ? declared_size : bound;
    try {
        if (declared) bytes.reserve(static_cast<std::size_t>(most));
        for (;;) {
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(a, &block, &length, &offset);
            if (status < ARCHIVE_WARN) {
                scan.problem(name, error_text(a));
                return status == ARCHIVE_FATAL ? MemberRead::archive_broken : MemberRead::passed_over;
            }
            // A warning (zip's wrong CRC or size) comes with the last block.
            if (status == ARCHIVE_WARN) scan.problem(name, error_text(a));
            const bool last = status == ARCHIVE_EOF || (status == ARCHIVE_WARN && length == 0);
            // Blocks come in order; a sparse tar member's holes are the gaps
            // between them, and the offset at its end tells of a hole there.
            if (block == nullptr || status == ARCHIVE_EOF) length = 0;
            if (offset < 0 || (!last && static_cast<std::uint64_t>(offset) < bytes.size())) {
                scan.problem(name, "member's data out of order: not read");
                return MemberRead::passed_over;
            }
            const auto start = std::max<std::uint64_t>(static_cast<std::uint64_t>(offset), bytes.size());
            if (start > most || length > most - start) {
                scan.problem(name, declared ? "member holds more than its declared " + std::to_string(most) +
                                                  " bytes: read stopped there"
                                            : "member larger than the " + size_words(bound) +
                                                  " bound: read stopped there");
                return MemberRead::passed_over;
            }
            const auto end = static_cast<std::size_t>(start + length);
            // Grown by doubling, but never reserved past the bound.
            if (end > bytes.capacity()) {
                bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    most, std::max<std::uint64_t>(end, 2 * std::uint64_t{bytes.capacity()}))));
            }
            bytes.resize(end);
            if (length != 0) std::memcpy(bytes.data() + start, block, length);
            if (last) break;
        }
    } catch (const std::bad_alloc&) {
        scan.problem(name, "not enough memory for the member: not read");
        return MemberRead::passed_over;
    }
    if (declared && bytes.size() < most) {
        scan.problem(name, "member ended after " + std::to_string(bytes.size()) + " of its declared " +
                               std::to_string(most) + " bytes: not read");
        return MemberRead::passed_over;
    }
    return MemberRead::whole;
}

bool read_memory_at(const std::uint8_t* data, std::size_t size, const std::string& name, int level,
                    const Scan& scan);

// Visits the members of the archive open in a, and reads those that are
// archives in turn.
bool read_members(archive* a, const std::string& name, int level, const Scan& scan) {
    bool any = false;
    int damaged_in_a_row = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) return true;
        if (status == ARCHIVE_FATAL) {
            scan.problem(name, error_text(a));
            return any;
        }
        if (status == ARCHIVE_RETRY || status == ARCHIVE_FAILED) {
            scan.problem(name, error_text(a));
            if (++damaged_in_a_row == kDamagedHeadersInARow) {
                scan.problem(name, std::to_string(kDamagedHeadersInARow) + " damaged headers in a row: read stopped");
                return any;
            }
            continue;
        }
        damaged_in_a_row = 0;
        any = true;
        const std::string member = member_name(entry);
        const std::string joined = name + '!' + member;
        if (status == ARCHIVE_WARN) scan.problem(joined, error_text(a));
        if (!is_file(entry) || is_ar_index(a, member)) continue;

        std::vector<std::uint8_t> bytes;
        const MemberRead read = read_member(a, entry, joined, scan, bytes);
        if (read == MemberRead::archive_broken) return true;
        if (read == MemberRead::passed_over) continue;
        if (looks_like_archive(bytes.data(), bytes.size())) {
            // What is held at each level counts against one bound: a small
            // archive holding a huge one holding another is not read whole
            // at every level at once.
            ArchiveLimits inner = scan.limits;
            inner.member_bytes = scan.limits.member_bytes - std::min<std::uint64_t>(scan.limits.member_bytes, bytes.size());
            read_memory_at(bytes.data(), bytes.size(), joined, level + 1, Scan{inner, scan.visit, scan.problem});
        } else {
            scan.visit(joined, bytes.data(), bytes.size());
        }
    }
}

// Opens the archive of these bytes (none for a file) with open, and reads it,
// level archives deep. A nested compressed stream that holds no archive is
// visited as the file it is.
template <typename Open>
bool read_archive(const Open& open, const std::uint8_t* data, std::size_t size, const std::string& name,
                  int level, const Scan& scan) {
    if (level > scan.limits.depth) {
        scan.problem(name, "not read: nested deeper than " + std::to_string(scan.limits.depth) + " archives");
        return false;
    }
    Reader reader = new_reader();
    if (reader == nullptr) {
        scan.problem(name, "libarchive could not start a reader");
        return false;
    }
    if (open(reader.get()) < ARCHIVE_WARN) {
        if (level > 1 && archive_errno(reader.get()) == kNoFormat && is_compressed(data, size)) {
            scan.visit(name, data, size);
            return true;
        }
        scan.problem(name, error_text(reader.get()));
        return false;
    }
    return read_members(reader.get(), name, level, scan);
}

bool read_memory_at(const std::uint8_t* data, std::size_t size, const std::string& name, int level,
                    const Scan& scan) {
    const auto open = [data, size](archive* a) {
        // libarchive wants a buffer even for no bytes.
        static const std::uint8_t nothing = 0;
        return archive_read_open_memory(a, size == 0 ? &nothing : data, size);
    };
    return read_archive(open, data, size, name, level, scan);
}

}  // namespace

bool looks_like_archive(const std::uint8_t* data, std::size_t size) {
    if (is_executable(data, size)) return false;
    return starts_with(data, size, 0, "PK\3\4", 4) || starts_with(data, size, 0, "PK\5\6", 4) ||
           is_compressed(data, size) || starts_with(data, size, 0, "!<arch>\n", 8) ||
           starts_with(data, size, 257, "ustar", 5);
}

bool read_archive_fd(int fd, const std::string& name, const ArchiveLimits& limits, const MemberVisit& visit,
                     const ArchiveProblem& problem) {
    [[maybe_unused]] const Utf8Names utf8_names;
    const auto open = [fd](archive* a) { return archive_read_open_fd(a, fd, 64 * 1024); };
    return read_archive(open, nullptr, 0, name, 1, Scan{limits, visit, problem});
}

bool read_archive_memory(const std::uint8_t* data, std::size_t size, const std::string& name,
                         const ArchiveLimits& limits, const MemberVisit& visit, const ArchiveProblem& problem) {
    [[maybe_unused]] const Utf8Names utf8_names;
    return read_memory_at(data, size, name, 1, Scan{limits, visit, problem});
}
