// Reads archives in place, in memory, never unpacking them to disk: zip
// (wheels, .jar), tar under gzip, bzip2, xz or zstd (.tar.bz2 conda
// packages among them), ar (.deb, .a static libraries), and archives inside
// archives (.conda, a .deb's data.tar.xz), so that flush_scan can look at
// each object file they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ArchiveLimits {
    // The most bytes one member may hold in memory: 1.5 GiB, so that the
    // largest shared libraries (a gigabyte or so) are still read. One member
    // is held at a time at each level of nesting.
    std::uint64_t member_bytes = std::uint64_t{3} << 29;
    // How many archives deep the outer one and those inside it may go.
    int depth = 8;
};

// Called once for each regular-file member that is not itself an archive,
// whole, with its name joined to the archives' names by '!'
// ("x.conda!pkg-x.tar.zst!lib/y.so"; a leading "./" is dropped) and its
// bytes, valid only during the call (data may be null where size is 0). A
// member that starts like a compressed stream but holds no archive (a
// gzipped changelog) is such a member too. Directories, links, devices and
// a static library's symbol tables are passed over.
using MemberVisit = std::function<void(const std::string& name, const std::uint8_t* data, std::size_t size)>;

// Called for each problem: the joined name of the archive or member where it
// was, and what it was in plain words: libarchive's own for damaged input,
// or "member of 2147483648 bytes, larger than the 1.5 GiB bound: not read",
// "not read: nested deeper than 8 archives". A member with a problem is not
// visited, except after a warning that came with its last bytes (zip's
// wrong CRC).
using ArchiveProblem = std::function<void(const std::string& where, const std::string& what)>;

// Both callbacks run in the reading thread, with its LC_CTYPE locale set to
// C.UTF-8 where there is one: libarchive then gives names in UTF-8.

// Whether these bytes start like an archive or compressed stream this reader
// opens: zip, gzip, bzip2, xz, zstd, ar or tar. An ELF or PE file never is,
// whatever else it holds.
bool looks_like_archive(const std::uint8_t* data, std::size_t size);

// Reads the archive open on fd as a stream from where fd stands (seeking in
// it only where fd is a regular file), and every archive inside it. fd
// stays open. The caller chooses by looks_like_archive what to read so.
// Returns false, with a problem reported, where the bytes are no archive
// this reader knows, or one broken before its first member; true where it
// was read, with or without problems.
bool read_archive_fd(int fd, const std::string& name, const ArchiveLimits& limits, const MemberVisit& visit,
                     const ArchiveProblem& problem);

// The same for an archive already in memory.
bool read_archive_memory(const std::uint8_t* data, std::size_t size, const std::string& name,
                         const ArchiveLimits& limits, const MemberVisit& visit, const ArchiveProblem& problem);
