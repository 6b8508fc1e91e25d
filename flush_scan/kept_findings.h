// What a scan keeps of an object between runs, in the cache flush_trace
// shares (object_cache.h): whether it was an object, what was wrong with it,
// and its judgement; so that a later scan of the same file, or of the same
// bytes in another archive, need not read and judge it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "judge.h"

struct KeptObject {
    bool is_object = false;
    std::string problem;   // what reading it said was wrong ("" where nothing)
    ObjectFinding finding; // its name is the caller's to give
};

bool read_kept_object(const std::string& key, KeptObject* kept);
void keep_object(const std::string& key, const KeptObject& kept);

// An archive member's key in the cache: its content, as the SHA-256 digest
// of its bytes, with its build-id (where it has one) for whoever reads the
// folder. Never the build-id alone, nor a hash one can aim at: a wheel could
// carry a clean library's build-id, or bytes made to hash as a clean one
// does, and be judged as that library.
std::string member_cache_key(const std::uint8_t* data, std::size_t size);
