// Code outside every scanned image: counted as the memory walk finds it, and
// as calls make memory executable.
#include "windows/watcher.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>

#include "windows/text.h"

namespace windows_watch {

namespace {

constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// The file a region maps, "" for private memory (or where it cannot be told).
std::string file_mapped(const Traced& proc, const MEMORY_BASIC_INFORMATION& region) {
    if (region.Type == MEM_PRIVATE) return "";
    wchar_t mapped[MAX_PATH] = {};
    const DWORD length = K32GetMappedFileNameW(proc.handle, region.BaseAddress, mapped, MAX_PATH);
    return length != 0 ? utf8_of(std::wstring(mapped, length)) : "";
}

// VirtualAlloc(address, size, type, protection), VirtualAllocEx(process,
// address, size, type, protection), VirtualProtect(address, size,
// protection, old), VirtualProtectEx(process, address, size, protection,
// old) and MapViewOfFile(Ex)(mapping, access, ...), at their first
// instruction: whether the call makes memory outside the process's images
// executable.
bool makes_code(const Traced& proc, const CONTEXT& context, const std::string& name) {
    std::uint64_t start = 0;
    DWORD protection = 0;
    if (name == "VirtualAlloc") {
        protection = static_cast<DWORD>(context.R9);
    } else if (name == "VirtualAllocEx") {
        // On the stack, past the return address and the four arguments' home.
        read_memory(proc.handle, context.Rsp + 5 * 8, &protection, sizeof protection);
    } else if (name == "VirtualProtect") {
        start = context.Rcx;
        protection = static_cast<DWORD>(context.R8);
    } else if (name == "VirtualProtectEx") {
        start = context.Rdx;
        protection = static_cast<DWORD>(context.R9);
    } else if ((context.Rdx & FILE_MAP_EXECUTE) != 0) { // MapViewOfFile(Ex)
        protection = PAGE_EXECUTE_READ;
    }
    // An image's own pages made executable again (a patch of its code) are scanned.
    return (protection & kExecutable) != 0 && (start == 0 || module_at(proc, start) == nullptr);
}

} // namespace

// Executable memory outside every image the watcher scanned or already
// counted (a JIT's code, a file mapped outside the loader): watched nowhere,
// so counted, by file ("" for private memory), one for each allocation.
void note_unscanned_code(Watcher& w, Traced& proc) {
    if (!proc.watched) return;
    Process& record = record_of(w, proc);
    std::uint64_t address = 0, last_counted = ~std::uint64_t{0};
    MEMORY_BASIC_INFORMATION region{};
    while (VirtualQueryEx(proc.handle, reinterpret_cast<LPCVOID>(address), &region, sizeof region) == sizeof region) {
        const auto start = reinterpret_cast<std::uint64_t>(region.BaseAddress);
        const auto allocation = reinterpret_cast<std::uint64_t>(region.AllocationBase);
        if (region.State == MEM_COMMIT && (region.Protect & kExecutable) != 0 && (region.Protect & PAGE_GUARD) == 0 &&
            module_at(proc, start) == nullptr && allocation != last_counted) {
            last_counted = allocation;
            record.unscanned_code[file_mapped(proc, region)] += 1;
        }
        const std::uint64_t next = start + region.RegionSize;
        if (next <= address) break;
        address = next;
    }
    // Made executable while it ran, and gone since, as the walk finds it or not.
    if (proc.code_made != 0) record.unscanned_code[""] = std::max(record.unscanned_code[""], proc.code_made);
}

// Memory a hooked call makes executable outside the images, counted: a
// JIT's code made, run and freed between two looks at the memory is so
// never missed.
void note_code_made(Traced& proc, const CONTEXT& context, const std::string& function) {
    if (makes_code(proc, context, function)) ++proc.code_made;
}

} // namespace windows_watch
