// Walking the paths a scan is given: each file read once per device and
// inode (symlinks followed, merged /usr), folders in name order, archives
// read in place, member by member. The files are listed first, so that they
// can be read on several threads and still be reported in one order. Owns
// what a path can be and what it costs to read one; knows nothing of what an
// object holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct WalkCounts {
    std::size_t files = 0;          // files and members read
    std::size_t special = 0;        // devices, pipes, sockets, links to nothing in a folder: passed over
    std::size_t folder_loops = 0;   // a folder met again inside itself: passed over
    std::size_t unreadable = 0;     // paths that could not be read (each said on stderr)
    std::size_t archive_problems = 0;

    WalkCounts& operator+=(const WalkCounts& more) {
        files += more.files;
        special += more.special;
        folder_loops += more.folder_loops;
        unreadable += more.unreadable;
        archive_problems += more.archive_problems;
        return *this;
    }
};

// Called first for each file that is no archive, before its bytes are read:
// true where it needs nothing more (most objects, found by a look at their
// headers and code alone). The file is open on fd.
using FileFirstLook = std::function<bool(const std::string& name, int fd, std::uint64_t size)>;
// Called for each file or archive member: its name and bytes, valid during
// the call only, and a file's key in the cache on disk (object_cache.h; ""
// for a member, which only its bytes can be known by).
using FileVisit = std::function<void(const std::string& name, const std::uint8_t* data, std::size_t size,
                                     const std::string& file_key)>;
// Called for each problem, with the path it concerns and what it was.
using WalkProblem = std::function<void(const std::string& where, const std::string& what)>;

// The walk's first half: every file the paths hold, each once per device
// and inode, in the order they are reported in (each path in turn, folders
// in name order); with what was passed over, or could not be read, counted,
// and the problems to say, each with its place among the files.
struct ListedProblem {
    std::size_t before; // the index of the file listed next: said in the walk's order
    std::string where;
    std::string what;
};
struct FileList {
    std::vector<std::string> files;
    std::vector<std::uint64_t> sizes; // each file's, as listed
    WalkCounts counts;
    std::vector<ListedProblem> problems;
};
FileList list_files(const std::vector<std::string>& paths);

// The second half, for each listed file: an archive read member by member;
// another file first looked at, then mapped and visited whole where it needs
// more. Safe to call for several files at once.
WalkCounts read_listed_file(const std::string& path, const FileFirstLook& first_look, const FileVisit& visit,
                            const WalkProblem& problem);
