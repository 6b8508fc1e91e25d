/*
 * Keeps each program's results for an object on disk between runs. Each entry is a file named by
 * key and program whose first line is a format string and whose remainder is the body. Readers
 * return the body only when that first line matches exactly. Writers create the folder chain,
 * write a uniquely named temporary file and rename it over the entry.
 */
#include "object_cache.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Only absolute paths count: a relative XDG_CACHE_HOME falls back to HOME, and an empty result
    // means callers skip the cache.
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/flush_check/objects";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/flush_check/objects";
    return "";
}

std::string entry_path(const std::string& folder, const std::string& key, const char* program) {
    return folder + "/" + key + "." + program;
}

bool read_whole_file(const std::string& path, std::string* text) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buffer[65536];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<std::size_t>(n));
    close(in);
    return true;
}

} // namespace

std::string file_cache_key(const struct stat& info) {
    char key[160];
    // Any change to device, inode, size, modification or change time yields a different key, so a
    // stale entry is never found, just left behind.
    std::snprintf(key, sizeof key, "%llx-%llx-%llx-%lld.%ld-%lld.%ld", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino), static_cast<unsigned long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                  static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    return key;
}

bool read_cache_entry(const std::string& key, const char* program, const std::string& format, std::string* body) {
    const std::string folder = cache_folder();
    std::string text;
    if (folder.empty() || !read_whole_file(entry_path(folder, key, program), &text)) return false;
    // Example: with format "scan 3" the text must begin "scan 3\n"; text exactly "scan 3", or
    // shorter, is rejected.
    if (text.compare(0, format.size(), format) != 0 || text.size() == format.size() || text[format.size()] != '\n') {
        return false;
    }
    body->assign(text, format.size() + 1, std::string::npos);
    return true;
}

void write_cache_entry(const std::string& key, const char* program, const std::string& format, const std::string& body) {
    const std::string folder = cache_folder();
    if (folder.empty()) return;
    // Each folder on the way, private to the user.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        mkdir(folder.substr(0, slash).c_str(), 0700);
    }
    mkdir(folder.c_str(), 0700);
    const std::string path = entry_path(folder, key, program);
    // Apart from every other writer's, in this process (threads) and others.
    static std::atomic<unsigned> written_here{0};
    // The process id plus a per-process counter gives each writer its own name, e.g.
    // "key.prog.new1234.0".
    const std::string temporary = path + ".new" + std::to_string(getpid()) + "." + std::to_string(written_here++);
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return;
    const bool written = std::fprintf(out, "%s\n", format.c_str()) > 0 &&
                         std::fwrite(body.data(), 1, body.size(), out) == body.size();
    // fclose is checked because buffered data is flushed there; on any failure the temporary file
    // is removed and the old entry stays.
    if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
    }
}
