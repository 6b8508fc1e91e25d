// The cache on disk that flush_trace and flush_scan share: what each program
// found in an object file, kept between runs in one folder,
// $XDG_CACHE_HOME/flush_check/objects (or ~/.cache/flush_check/objects),
// one entry per object and program, by a key: a file on disk is known by its
// device, inode, size and times (an object met inside an archive, which has
// none of those, by its content: flush_scan's member_cache_key). Each
// program checks what it reads back as it sees fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

std::string file_cache_key(const struct stat& info);

// An entry's text after its first line, which must be `format` (a program's
// name and the version of what it keeps); false where there is no such
// entry, or no cache folder.
bool read_cache_entry(const std::string& key, const char* program, const std::string& format, std::string* body);
// Written aside and renamed into place: a run reading the entry meanwhile
// sees the old one whole or the new one whole. A cache that cannot be
// written is no failure: the next run reads the object again.
void write_cache_entry(const std::string& key, const char* program, const std::string& format, const std::string& body);
