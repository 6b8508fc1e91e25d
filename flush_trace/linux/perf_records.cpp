// perf's mmap records: an event on each processor, inherited by every task
// of the command from before its exec, whose ring tells each executable
// mapping as it is made. What they tell waits, by process and thread, to be
// settled at that thread's next stop (new_code.cpp).
#include "watcher.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/perf_event.h>

namespace ptrace_watch {

constexpr std::size_t kRingPages = 16; // a power of two, and within an unprivileged user's share

void close_mapping_records(MappingRecords& records) {
    for (unsigned char* ring : records.rings) munmap(ring, (kRingPages + 1) * kPage);
    for (const int event : records.events) close(event);
    records.rings.clear();
    records.events.clear();
    records.waiting.clear();
}

// Opens the events on the command's first task, before its exec: what it
// and every task it starts map executable from then on is recorded.
void open_mapping_records(MappingRecords& records, pid_t pid) {
    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    for (long processor = 0; processor < processors && records.refused.empty(); ++processor) {
        perf_event_attr attributes{};
        attributes.size = sizeof attributes;
        attributes.type = PERF_TYPE_SOFTWARE;
        attributes.config = PERF_COUNT_SW_DUMMY; // counts nothing: its records alone
        attributes.mmap = 1;
        attributes.mmap2 = 1;
        attributes.inherit = 1;
        attributes.exclude_kernel = 1; // all an unprivileged user may ask for
        attributes.exclude_hv = 1;
        // Inherited events can only be mapped one processor each.
        const int event = static_cast<int>(syscall(SYS_perf_event_open, &attributes, pid, processor, -1, PERF_FLAG_FD_CLOEXEC));
        if (event < 0 && errno == ENODEV) continue; // a processor not online
        if (event < 0) {
            records.refused = std::string("perf_event_open: ") + std::strerror(errno);
            break;
        }
        records.events.push_back(event);
        void* ring = mmap(nullptr, (kRingPages + 1) * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, event, 0);
        if (ring == MAP_FAILED) {
            records.refused = std::string("perf's ring: ") + std::strerror(errno);
            break;
        }
        records.rings.push_back(static_cast<unsigned char*>(ring));
    }
    if (records.events.empty() && records.refused.empty()) records.refused = "perf_event_open: no processor";
    if (!records.refused.empty()) close_mapping_records(records);
}

namespace {
// An MMAP2 record after its header: pid, tid; addr, len, pgoff; maj, min;
// ino, ino_generation; prot, flags; then the file's name, NUL-padded.
struct Mmap2Fields {
    std::uint32_t pid, tid;
    std::uint64_t address, length, offset;
    std::uint32_t major, minor;
    std::uint64_t inode, generation;
    std::uint32_t protection, flags;
};
} // namespace

MappingRecord parse_mapping_record(const unsigned char* bytes, std::size_t size) {
    MappingRecord told;
    perf_event_header header{};
    if (size < sizeof header) return told;
    std::memcpy(&header, bytes, sizeof header);
    if (header.type == PERF_RECORD_LOST) told.kind = MappingRecord::Kind::lost;
    Mmap2Fields fixed{};
    const std::size_t at = sizeof header;
    if (header.type != PERF_RECORD_MMAP2 || size < at + sizeof fixed) return told;
    std::memcpy(&fixed, bytes + at, sizeof fixed);
    told.kind = MappingRecord::Kind::mapping;
    told.pid = static_cast<pid_t>(fixed.pid);
    told.tid = static_cast<pid_t>(fixed.tid);
    Mapping& mapping = told.mapping;
    mapping.start = fixed.address;
    mapping.end = fixed.address + fixed.length;
    mapping.offset = fixed.offset;
    mapping.inode = fixed.inode;
    mapping.executable = true; // the event records executable mappings alone
    const char* name = reinterpret_cast<const char*>(bytes + at + sizeof fixed);
    mapping.path.assign(name, strnlen(name, size - at - sizeof fixed));
    if (mapping.path == "//anon") mapping.path.clear();
    return told;
}

// Moves what the rings hold to the processes' waiting lists.
void read_mapping_records(MappingRecords& records) {
    for (unsigned char* ring : records.rings) {
        auto* control = reinterpret_cast<perf_event_mmap_page*>(ring);
        const std::uint64_t head = __atomic_load_n(&control->data_head, __ATOMIC_ACQUIRE);
        std::uint64_t tail = control->data_tail;
        if (tail == head) continue;
        const unsigned char* data = ring + kPage;
        const std::uint64_t size = kRingPages * kPage;
        // With less room left than the longest record (a path's worth), the
        // kernel may have dropped one; it tells so only once there is room
        // again, and nothing may come after.
        if (head - tail > size - (kPage + 256)) records.lost = true;
        std::vector<unsigned char> record;
        while (tail < head) {
            perf_event_header header{};
            for (std::size_t i = 0; i < sizeof header; ++i) {
                reinterpret_cast<unsigned char*>(&header)[i] = data[(tail + i) % size];
            }
            if (header.size < sizeof header) break;
            record.resize(header.size);
            for (std::size_t i = 0; i < header.size; ++i) record[i] = data[(tail + i) % size];
            tail += header.size;
            const MappingRecord told = parse_mapping_record(record.data(), record.size());
            if (told.kind == MappingRecord::Kind::lost) records.lost = true;
            if (told.kind == MappingRecord::Kind::mapping) records.waiting[{told.pid, told.tid}].push_back(told.mapping);
        }
        __atomic_store_n(&control->data_tail, head, __ATOMIC_RELEASE);
    }
}

} // namespace ptrace_watch
