// Walking the paths a scan is given: each file read once per device and
// inode (symlinks followed, merged /usr), folders in name order, archives
// read in place, member by member. Owns what a path can be and what it
// costs to read one; knows nothing of what an object holds.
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

WalkCounts walk_paths(const std::vector<std::string>& paths, const FileFirstLook& first_look, const FileVisit& visit,
                      const WalkProblem& problem);
