// Loading objects into a fresh process and watching the mode register
// around each: a forked child on POSIX (it needs no exec, so it works under
// qemu-user too), a started copy of flush_trace on Windows.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "load.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

std::string register_digits(FpModeBits value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

FpModeBits register_from_digits(const std::string& digits) {
    return static_cast<FpModeBits>(std::strtoull(digits.c_str(), nullptr, 16));
}

namespace {

// One object's line: "ok <before> <after>[\t<new object>...]" or "failed <why>".
std::string result_line(FpModeBits before, bool loaded, FpModeBits after, const std::string& error,
                        const std::string& new_objects = "") {
    return loaded ? "ok " + register_digits(before) + " " + register_digits(after) + new_objects + "\n" : "failed " + error + "\n";
}

LoadResult parse_result(const std::string& object, const std::string& line) {
    LoadResult result;
    result.object = object;
    std::istringstream words(line);
    std::string status;
    words >> status;
    if (status == "ok") {
        std::string before, after, objects;
        words >> before >> after;
        std::getline(words, objects);
        for (std::size_t start = objects.find('\t'); start != std::string::npos;) {
            const std::size_t end = objects.find('\t', start + 1);
            result.new_objects.push_back(objects.substr(start + 1, end == std::string::npos ? end : end - start - 1));
            start = end;
        }
        result.loaded = true;
        result.before = register_from_digits(before);
        result.after = register_from_digits(after);
    } else {
        std::getline(words >> std::ws, result.error);
    }
    return result;
}

} // namespace

#if defined(_WIN32)
int load_here(const char* object, const char* result_file) {
    const FpModeBits before = read_fp_mode();
    const HMODULE module = LoadLibraryA(object);
    const FpModeBits after = read_fp_mode();
    std::string error;
    if (module == nullptr) {
        char text[512] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                       sizeof text, nullptr);
        error = text;
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r' || error.back() == ' ')) error.pop_back();
        if (error.empty()) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    }
    std::FILE* out = std::fopen(result_file, "w");
    if (out == nullptr) return 1;
    std::fputs(result_line(before, module != nullptr, after, error).c_str(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}

std::vector<LoadResult> load_in_fresh_process(const std::vector<std::string>& objects) {
    std::vector<LoadResult> results;
    char self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    char directory[MAX_PATH + 1];
    char result_file[MAX_PATH + 1];
    const bool have_file = GetTempPathA(sizeof directory, directory) != 0 &&
                           GetTempFileNameA(directory, "ftr", 0, result_file) != 0;
    for (const std::string& object : objects) {
        if (length == 0 || length >= sizeof self || !have_file) {
            results.push_back(parse_result(object, "failed cannot start a process to load it in"));
            continue;
        }
        // One process per object: Windows has no fork to share one.
        const std::string quoted_self = "\"" + std::string(self) + "\"";
        const std::string quoted_object = "\"" + object + "\"";
        const std::string quoted_file = "\"" + std::string(result_file) + "\"";
        const char* arguments[] = {quoted_self.c_str(), kLoadAloneOption, quoted_object.c_str(), quoted_file.c_str(),
                                   nullptr};
        const intptr_t status = _spawnv(_P_WAIT, self, arguments);
        std::string line;
        if (std::FILE* in = std::fopen(result_file, "r")) {
            char text[1024];
            if (std::fgets(text, sizeof text, in) != nullptr) line = text;
            std::fclose(in);
        }
        if (status != 0 || line.empty()) line = "failed the process loading it ended with status " + std::to_string(status);
        results.push_back(parse_result(object, line));
    }
    if (have_file) DeleteFileA(result_file);
    return results;
}
#else
namespace {

// The objects loaded now, from the index-th on, each after a tab.
struct ObjectWalk {
    std::size_t index = 0;
    std::size_t first = 0;
    std::string names;
};

int add_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* walk = static_cast<ObjectWalk*>(data);
    if (walk->index++ >= walk->first && info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
        walk->names += std::string("\t") + info->dlpi_name;
    }
    return 0;
}

std::size_t object_count() {
    ObjectWalk walk;
    walk.first = static_cast<std::size_t>(-1);
    dl_iterate_phdr(add_object, &walk);
    return walk.index;
}

} // namespace

std::vector<LoadResult> load_in_fresh_process(const std::vector<std::string>& objects) {
    std::vector<LoadResult> results;
    int channel[2];
    if (pipe(channel) != 0) {
        for (const std::string& object : objects) {
            results.push_back(parse_result(object, std::string("failed cannot make a pipe: ") + std::strerror(errno)));
        }
        return results;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        for (const std::string& object : objects) {
            ObjectWalk walk;
            walk.first = object_count();
            const FpModeBits before = read_fp_mode();
            void* handle = dlopen(object.c_str(), RTLD_LAZY | RTLD_LOCAL);
            const FpModeBits after = read_fp_mode();
            const char* error = handle == nullptr ? dlerror() : nullptr;
            if (handle != nullptr) dl_iterate_phdr(add_object, &walk);
            const std::string line =
                result_line(before, handle != nullptr, after, error != nullptr ? error : "", walk.names);
            if (write(channel[1], line.data(), line.size()) < 0) _exit(1);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream lines(text);
    std::string line;
    for (const std::string& object : objects) {
        if (!std::getline(lines, line)) {
            // The object's initializer ended the process, or it could not start.
            line = child < 0 ? std::string("failed cannot fork: ") + std::strerror(errno)
                 : WIFSIGNALED(status) ? "failed the process loading it died of signal " + std::to_string(WTERMSIG(status))
                                       : "failed the process loading it ended before it";
        }
        results.push_back(parse_result(object, line));
        results.back().pid = child;
    }
    return results;
}
#endif
