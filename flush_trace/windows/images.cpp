// Images: what a loaded module holds (its layout and exports as read from
// memory, its writers watched, the system functions hooked in it), and its
// code forgotten as it unloads.
#include "windows/watcher.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "windows/text.h"

namespace windows_watch {

// The path of an open file as Windows names it ("C:\..."), "" where it cannot.
std::string path_of_file(HANDLE file) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return "";
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length >= path.size()) {
        path.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= path.size()) return "";
    path.resize(length);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        path = L"\\" + path.substr(7);
    } else if (path.rfind(L"\\\\?\\", 0) == 0) {
        path = path.substr(4);
    }
    return utf8_of(path);
}

const Module* module_at(const Traced& proc, std::uint64_t address) {
    auto it = proc.modules.upper_bound(address);
    if (it == proc.modules.begin()) return nullptr;
    --it;
    return address < it->second.end ? &it->second : nullptr;
}

namespace {

bool read_layout(HANDLE process, std::uint64_t base, ImageLayout* layout) {
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (!read_memory(process, base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !read_memory(process, base + static_cast<std::uint32_t>(dos.e_lfanew), &nt, sizeof nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return false;
    }
    const IMAGE_OPTIONAL_HEADER64& optional = nt.OptionalHeader;
    layout->size = optional.SizeOfImage;
    if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
        layout->exceptions = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION].VirtualAddress;
        layout->exceptions_size = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION].Size;
    }
    layout->exports = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
    layout->exports_size = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].Size;
    return true;
}

// The RVA of an exported function, read from the image in memory (ntdll's
// file may be one Wine keeps elsewhere); 0 where none is found. The export
// directory is read whole: one read instead of one for each of ntdll's
// thousands of names.
std::uint32_t exported_rva(HANDLE process, std::uint64_t base, const ImageLayout& layout, const char* wanted) {
    std::vector<unsigned char> directory(layout.exports_size);
    if (layout.exports == 0 || directory.size() < sizeof(IMAGE_EXPORT_DIRECTORY) ||
        !read_memory(process, base + layout.exports, directory.data(), directory.size())) {
        return 0;
    }
    IMAGE_EXPORT_DIRECTORY header{};
    std::memcpy(&header, directory.data(), sizeof header);
    // A table or name inside the directory, or else read from memory.
    const auto read = [&](std::uint32_t rva, void* out, std::size_t size) {
        if (rva >= layout.exports && rva - layout.exports + size <= directory.size()) {
            std::memcpy(out, directory.data() + (rva - layout.exports), size);
            return true;
        }
        return read_memory(process, base + rva, out, size);
    };
    const std::size_t length = std::strlen(wanted) + 1;
    for (std::uint32_t i = 0; i < header.NumberOfNames; ++i) {
        std::uint32_t name_rva = 0;
        char name[64] = {};
        if (!read(header.AddressOfNames + i * 4, &name_rva, sizeof name_rva) || !read(name_rva, name, length) ||
            std::memcmp(name, wanted, length) != 0) {
            continue;
        }
        std::uint16_t ordinal = 0;
        std::uint32_t rva = 0;
        if (!read(header.AddressOfNameOrdinals + i * 2, &ordinal, sizeof ordinal) || ordinal >= header.NumberOfFunctions ||
            !read(header.AddressOfFunctions + ordinal * 4u, &rva, sizeof rva)) {
            return 0;
        }
        // A forwarder names another DLL's function: not code here.
        if (rva >= layout.exports && rva < layout.exports + layout.exports_size) return 0;
        return rva;
    }
    return 0;
}

std::uint64_t file_number(Watcher& w, const std::string& path) {
    std::string key = path;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return w.files.emplace(key, w.files.size() + 1).first->second;
}

// A module's path: its file's, else the loader's own copy of the name.
std::string module_path(const Traced& proc, HANDLE file, std::uint64_t name_pointer, bool unicode) {
    std::string path = path_of_file(file);
    std::uint64_t name_address = 0;
    if (!path.empty() || name_pointer == 0 ||
        !read_memory(proc.handle, name_pointer, &name_address, sizeof name_address) || name_address == 0) {
        return path;
    }
    if (unicode) {
        wchar_t name[MAX_PATH] = {};
        if (read_memory(proc.handle, name_address, name, sizeof name - sizeof name[0])) path = utf8_of(name);
    } else {
        char name[MAX_PATH] = {};
        if (read_memory(proc.handle, name_address, name, sizeof name - 1)) path = name;
    }
    return path;
}

// A module's writers watched, as the scan of its file found them; a module
// whose file cannot be read is code no scan covered.
void watch_module(Traced& proc, Process& record, Module& module) {
    if (!module.path.empty()) {
        const PeFacts& facts = pe_facts(module.path);
        if (facts.readable && !facts.is_32_bit) module.facts = &facts;
    }
    if (module.facts == nullptr) {
        record.unscanned_code[module.path] += 1;
        return;
    }
    if (module.facts->unconfirmed != 0) record.unconfirmed_writes[module.path] = module.facts->unconfirmed;
    const auto place_breakpoint = [&](std::uint64_t address, const ModeWrite& write, unsigned char* original) {
        // The code in memory must be what the file holds there.
        unsigned char in_memory[kLongestInstruction] = {};
        if (proc.hooks.count(address) || !read_memory(proc.handle, address, in_memory, write.length) ||
            std::memcmp(in_memory, write.bytes, write.length) != 0) {
            return false;
        }
        *original = in_memory[0];
        return write_code_byte(proc.handle, address, kBreakpoint);
    };
    if (const std::size_t unwatched = watch_writes(proc.sites, module.facts->writes, module.base, module.base,
                                                   module.end, module.file, place_breakpoint)) {
        record.unconfirmed_writes[module.path] += unwatched;
    }
}

// A hook on a function the module exports, where it exports it as code.
void hook_export(Traced& proc, const Module& module, const char* function, HookKind kind) {
    if (const std::uint32_t rva = exported_rva(proc.handle, module.base, module.layout, function)) {
        add_hook(proc, module.base + rva, kind, function);
    }
}

// The system's functions the watcher must see called, in the module that
// holds them.
void hook_system_functions(Traced& proc, const Module& module) {
    std::string name = module.path.substr(module.path.find_last_of("/\\") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Each thread's last register, where Windows gives none at its end.
    if (name == "ntdll.dll") {
        proc.ntdll_base = module.base;
        proc.ntdll_end = module.end;
        hook_export(proc, module, "RtlExitUserThread", HookKind::exit_thread);
        hook_export(proc, module, "RtlExitUserProcess", HookKind::exit_process);
    }
    if (name != "kernelbase.dll" && name != "kernel32.dll") return;
    // Debuggers of the command's own: a process started with debug flags
    // never reaches us, and one we debug cannot be attached to. Wine keeps
    // both in kernelbase, where kernel32's exports are forwarders (not
    // code, so no hook).
    hook_export(proc, module, "CreateProcessInternalW", HookKind::create_process);
    hook_export(proc, module, "DebugActiveProcess", HookKind::debug_attach);
    // Code a JIT makes, runs and frees between two looks at the memory: each
    // call that makes memory executable is counted as it is made.
    for (const char* function :
         {"VirtualAlloc", "VirtualAllocEx", "VirtualProtect", "VirtualProtectEx", "MapViewOfFile", "MapViewOfFileEx"}) {
        hook_export(proc, module, function, HookKind::make_code);
    }
}

// The code is gone with the DLL: its breakpoints go too, or another DLL
// loaded there would find the place taken.
void remove_module(Traced& proc, std::uint64_t base) {
    const auto module = proc.modules.find(base);
    if (module == proc.modules.end()) return;
    const std::uint64_t end = module->second.end;
    proc.sites.erase(proc.sites.lower_bound(base), proc.sites.lower_bound(end));
    proc.hooks.erase(proc.hooks.lower_bound(base), proc.hooks.lower_bound(end));
    proc.modules.erase(module);
}

} // namespace

void add_module(Watcher& w, Traced& proc, std::uint64_t base, HANDLE file, std::uint64_t name_pointer, bool unicode) {
    Module module;
    module.base = base;
    module.path = module_path(proc, file, name_pointer, unicode);
    if (!read_layout(proc.handle, base, &module.layout)) return;
    module.end = base + module.layout.size;
    module.file = file_number(w, module.path);
    watch_module(proc, record_of(w, proc), module);
    hook_system_functions(proc, module);
    proc.modules[base] = module;
}

DWORD on_load_dll(Watcher& w, const DEBUG_EVENT& event) {
    const LOAD_DLL_DEBUG_INFO& info = event.u.LoadDll;
    if (const auto proc = w.procs.find(event.dwProcessId); proc != w.procs.end() && proc->second.watched) {
        add_module(w, proc->second, reinterpret_cast<std::uint64_t>(info.lpBaseOfDll), info.hFile,
                   reinterpret_cast<std::uint64_t>(info.lpImageName), info.fUnicode != 0);
    }
    if (info.hFile != nullptr) CloseHandle(info.hFile);
    return check_at_event(w, event);
}

DWORD on_unload_dll(Watcher& w, const DEBUG_EVENT& event) {
    if (const auto proc = w.procs.find(event.dwProcessId); proc != w.procs.end() && proc->second.watched) {
        remove_module(proc->second, reinterpret_cast<std::uint64_t>(event.u.UnloadDll.lpBaseOfDll));
    }
    return check_at_event(w, event);
}

} // namespace windows_watch
