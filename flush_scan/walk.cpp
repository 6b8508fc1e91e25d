/*
 * Lists and reads the files a scan is given, in two passes. list_files walks every path, recursing
 * through folders with a Lister that records each regular file's path and size, and each problem
 * with its place among those files. read_listed_file then handles one listed path on its own, with
 * a Reader whose counts it returns for the caller to add up. It reopens and rechecks the file,
 * since the path may have changed after listing. A regular file either stops at first_look or is
 * mapped and handed to visit, whole or, for an archive, member by member.
 */
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archives.h"
#include "object_cache.h"

namespace {

using Identity = std::pair<dev_t, ino_t>;

// Reading one listed file.
struct Reader {
    // These are references to the caller's callbacks, so a Reader must not outlive the call that
    // builds it.
    const FileFirstLook& first_look;
    const FileVisit& visit;
    const WalkProblem& problem;
    WalkCounts counts = {};
};

// Listing what the paths hold.
struct Lister {
    FileList listed = {};
    // Each problem is tagged with the number of files listed so far, so it can be said just before
    // the file that follows it. The lambda captures this, so a Lister must stay where it was built
    // while listing goes on.
    const WalkProblem problem = [this](const std::string& where, const std::string& what) {
        listed.problems.push_back(ListedProblem{listed.files.size(), where, what});
    };
    // seen skips without a word any file or folder reached again by another route; ancestors holds
    // only the folders on the current path, so a loop can be told apart and reported.
    std::set<Identity> seen = {};       // files and folders already listed
    std::set<Identity> ancestors = {};  // the folders being walked
};

void said_unreadable(WalkCounts& counts, const WalkProblem& problem, const std::string& path, int error) {
    ++counts.unreadable;
    problem(path, std::strerror(error));
}

// A regular file: an archive is read member by member; another file is
// first looked at, then mapped and handed on whole where it needs more.
void read_file(Reader& walker, const std::string& path, int fd, const struct stat& info) {
    const auto size = static_cast<std::size_t>(info.st_size);
    std::uint8_t start[512];
    // Only the first 512 bytes are read to tell an archive; a read error or an empty file gives
    // got ≤ 0, and the file is treated as no archive.
    const ssize_t got = pread(fd, start, sizeof start, 0);
    const bool archive = got > 0 && looks_like_archive(start, static_cast<std::size_t>(got));
    // A file that first_look settles is counted and never mapped.
    if (!archive && walker.first_look(path, fd, size)) {
        ++walker.counts.files;
        return;
    }
    // An archive is read through from start to end: populated at once,
    // cheaper than a fault every few pages. An object is read in parts.
    const int populate = archive ? MAP_POPULATE : 0;
    // An empty file is not mapped, so visit then gets a null pointer with size 0.
    void* mapped = size != 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, fd, 0) : nullptr;
    if (size != 0 && mapped == MAP_FAILED) {
        said_unreadable(walker.counts, walker.problem, path, errno);
        return;
    }
    const auto* data = static_cast<const std::uint8_t*>(mapped);
    if (archive) {
        // Said once the read is over: a file that only starts like one (a
        // compressed text, say) is no archive, and no problem.
        std::vector<std::pair<std::string, std::string>> problems;
        const auto member_problem = [&](const std::string& where, const std::string& what) {
            problems.emplace_back(where, what);
        };
        std::size_t members = 0;
        const auto member = [&](const std::string& name, const std::uint8_t* bytes, std::size_t length) {
            ++walker.counts.files;
            ++members;
            walker.visit(name, bytes, length, "");
        };
        const bool read = read_archive_memory(data, size, path, ArchiveLimits{}, member, member_problem);
        // The read counts as "no archive" only when it failed with no members and exactly one
        // problem, the unrecognized-format one at the archive's own path; any other failure is
        // reported as archive problems.
        const bool no_archive = !read && members == 0 && problems.size() == 1 && problems.front().first == path &&
                                problems.front().second == "Unrecognized archive format";
        if (no_archive) {
            ++walker.counts.files;
            // Such a file is visited whole like any other, with its cache key.
            walker.visit(path, data, size, file_cache_key(info));
            problems.clear();
        }
        for (const auto& [where, what] : problems) {
            ++walker.counts.archive_problems;
            walker.problem(where, what);
        }
    } else {
        ++walker.counts.files;
        walker.visit(path, data, size, file_cache_key(info));
    }
    // Unmapped only after every visit, since the bytes handed on point into the mapping.
    if (mapped != nullptr) munmap(mapped, size);
}

void list_path(Lister& lister, const std::string& path, bool given);

void list_folder(Lister& lister, const std::string& path, const Identity& identity) {
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        said_unreadable(lister.listed.counts, lister.problem, path, errno);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    // Sorted so that the listing order, and with it the report order, does not depend on the order
    // the directory gives its entries in.
    std::sort(names.begin(), names.end());
    // The folder is an ancestor only while its entries are walked, so the same folder reached
    // twice side by side is not taken for a loop.
    lister.ancestors.insert(identity);
    // A path that already ends in a slash gets no second one.
    const std::string prefix = path.empty() || path.back() != '/' ? path + "/" : path;
    for (const std::string& name : names) list_path(lister, prefix + name, false);
    lister.ancestors.erase(identity);
}

void list_path(Lister& lister, const std::string& path, bool given) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        // A link met in a folder that leads nowhere holds no file: passed over.
        struct stat link {};
        // This applies only inside a folder; a dangling link given directly is reported as
        // unreadable.
        if (!given && errno == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            ++lister.listed.counts.special;
            return;
        }
        said_unreadable(lister.listed.counts, lister.problem, path, errno);
        return;
    }
    const Identity identity{info.st_dev, info.st_ino};
    // Checked before seen: a folder in ancestors is also in seen and would otherwise be skipped
    // without being counted as a loop.
    if (S_ISDIR(info.st_mode) && lister.ancestors.count(identity) != 0) {
        ++lister.listed.counts.folder_loops;
        lister.problem(path, "a folder met again inside itself: passed over");
    } else if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
        ++lister.listed.counts.special;
    } else if (lister.seen.insert(identity).second) {
        if (S_ISDIR(info.st_mode)) {
            list_folder(lister, path, identity);
        } else {
            lister.listed.files.push_back(path);
            lister.listed.sizes.push_back(static_cast<std::uint64_t>(info.st_size));
        }
    }
}

} // namespace

FileList list_files(const std::vector<std::string>& paths) {
    Lister lister;
    for (const std::string& path : paths) list_path(lister, path, true);
    // Moving listed out is safe here because the problem lambda is no longer called.
    return std::move(lister.listed);
}

WalkCounts read_listed_file(const std::string& path, const FileFirstLook& first_look, const FileVisit& visit,
                            const WalkProblem& problem) {
    Reader reader{first_look, visit, problem};
    // O_NONBLOCK keeps open from waiting if the path now names a FIFO, and fstat then shows it is
    // not regular.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        said_unreadable(reader.counts, reader.problem, path, errno);
    } else if (!S_ISREG(info.st_mode)) {
        ++reader.counts.special; // no longer the file listed
    } else {
        read_file(reader, path, fd, info);
    }
    // The descriptor is closed here; read_file has already removed any mapping it made.
    if (fd >= 0) close(fd);
    return reader.counts;
}
