// What a scan keeps of an object between runs, in the cache flush_trace
// shares (object_cache.h): whether it was an object, what was wrong with it,
// and its judgement; so that a later scan of the same file, or of the same
// bytes in another archive, need not read and judge it again.
#pragma once

#include <string>

#include "judge.h"

struct KeptObject {
    bool is_object = false;
    std::string problem;   // what reading it said was wrong ("" where nothing)
    ObjectFinding finding; // its name is the caller's to give
};

bool read_kept_object(const std::string& key, KeptObject* kept);
void keep_object(const std::string& key, const KeptObject& kept);
