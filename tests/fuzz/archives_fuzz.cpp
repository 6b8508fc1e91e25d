// libFuzzer harness for the archive reader: any bytes, read as an archive in
// memory with a small bound, so that a bomb stops early. What it visits and
// reports must keep to the bound and to the names it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ArchiveLimits limits;
    limits.member_bytes = 1 << 20;
    limits.depth = 4;
    const std::string name = "fuzz";
    volatile std::uint8_t sum = 0;
    const auto visit = [&](const std::string& member, const std::uint8_t* bytes, std::size_t length) {
        if (length > limits.member_bytes || member.compare(0, name.size() + 1, name + "!") != 0) std::abort();
        // Every byte handed over must be readable.
        for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    };
    const auto problem = [&](const std::string& where, const std::string& what) {
        if (where.compare(0, name.size(), name) != 0 || what.empty()) std::abort();
    };
    looks_like_archive(data, size);
    read_archive_memory(data, size, name, limits, visit, problem);
    return 0;
}
