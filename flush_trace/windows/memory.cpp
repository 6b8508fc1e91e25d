// A debugged process's memory: read, and its code written a byte at a time.
#include "windows/watcher.h"

namespace windows_watch {

bool read_memory(HANDLE process, std::uint64_t address, void* out, std::size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &done) && done == size;
}

// Code pages are not writable: opened for the one byte, and closed again.
bool write_code_byte(HANDLE process, std::uint64_t address, unsigned char byte) {
    void* at = reinterpret_cast<void*>(address);
    SIZE_T done = 0;
    bool written = WriteProcessMemory(process, at, &byte, 1, &done) && done == 1;
    if (!written) {
        DWORD former = 0;
        if (VirtualProtectEx(process, at, 1, PAGE_EXECUTE_READWRITE, &former)) {
            written = WriteProcessMemory(process, at, &byte, 1, &done) && done == 1;
            VirtualProtectEx(process, at, 1, former, &former);
        }
    }
    FlushInstructionCache(process, at, 1);
    return written;
}

} // namespace windows_watch
