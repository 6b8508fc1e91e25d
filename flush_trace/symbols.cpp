#include "symbols.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "arch.h"
#include "objects.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <elfutils/libdwfl.h>

struct ProcessSymbols {
    Dwfl* dwfl = nullptr;
    pid_t pid = 0;
    bool attached = false;
    const StackStart* start = nullptr; // the walk under way
};

std::string path_from_maps(const std::string& text) {
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "\\012") == 0) {
            path += '\n';
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

void ProcessSymbolsClose::operator()(ProcessSymbols* symbols) const {
    if (symbols->dwfl != nullptr) dwfl_end(symbols->dwfl);
    delete symbols;
}

namespace {

// A module's file through the mapping itself, /proc/PID/map_files/START-END
// (the mapping that starts at the module's start), while the process lives:
// for a deleted file or a memfd, which no name opens.
int open_through_mapping(Dwfl_Module* module, pid_t pid) {
    Dwarf_Addr start = 0;
    dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    char maps[64];
    std::snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(pid));
    std::FILE* in = std::fopen(maps, "r");
    if (in == nullptr) return -1;
    unsigned long long low = 0, high = 0;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, in) != nullptr) {
        found = std::sscanf(line, "%llx-%llx", &low, &high) == 2 && low == start;
    }
    std::fclose(in);
    if (!found) return -1;
    char name[128];
    std::snprintf(name, sizeof name, "/proc/%d/map_files/%llx-%llx", static_cast<int>(pid), low, high);
    return open(name, O_RDONLY | O_CLOEXEC);
}

// The file of a module named from /proc/PID/maps, where the kernel writes a
// newline in a name as \012: opened by its real name. A deleted file or a
// memfd ("... (deleted)"), through its mapping: libdw would read only its
// loaded segments from memory, without the symbol table. (The module's user
// data is the process's symbols.)
int find_elf(Dwfl_Module* module, void** user_data, const char* module_name, Dwarf_Addr base, char** file_name,
             Elf** elf) {
    const std::string name = module_name != nullptr ? module_name : "";
    const std::string deleted = " (deleted)";
    if (*user_data != nullptr && name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
        const int fd = open_through_mapping(module, static_cast<ProcessSymbols*>(*user_data)->pid);
        if (fd >= 0) {
            *file_name = strdup(path_from_maps(name.substr(0, name.size() - deleted.size())).c_str());
            return fd;
        }
    }
    if (name.find("\\012") == std::string::npos) {
        return dwfl_linux_proc_find_elf(module, user_data, module_name, base, file_name, elf);
    }
    const std::string path = path_from_maps(name);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return dwfl_linux_proc_find_elf(module, user_data, module_name, base, file_name, elf); // as written
    *file_name = strdup(path.c_str());
    return fd;
}

// Each module's user data: the process's symbols, for find_elf.
int set_user_data(Dwfl_Module*, void** user_data, const char*, Dwarf_Addr, void* symbols) {
    *user_data = symbols;
    return DWARF_CB_OK;
}

char* debuginfo_path = nullptr;
const Dwfl_Callbacks kCallbacks = {
    find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    &debuginfo_path,
};

// Thread callbacks of our own: the thread is stopped under our ptrace, and
// its memory is read in one system call a word, not one ptrace call each.
pid_t next_thread(Dwfl*, void* arg, void** thread_arg) {
    auto* symbols = static_cast<ProcessSymbols*>(arg);
    if (*thread_arg != nullptr || symbols->start == nullptr) return 0;
    *thread_arg = symbols;
    return symbols->start->tid;
}

bool get_thread(Dwfl*, pid_t tid, void* arg, void** thread_arg) {
    auto* symbols = static_cast<ProcessSymbols*>(arg);
    if (symbols->start == nullptr || symbols->start->tid != tid) return false;
    *thread_arg = symbols;
    return true;
}

bool memory_read(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
    auto* symbols = static_cast<ProcessSymbols*>(arg);
    std::uint64_t word = 0;
    const std::size_t size = symbols->start->is_32_bit ? 4 : 8;
    iovec local{&word, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    if (process_vm_readv(symbols->start->tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) return false;
    *result = word;
    return true;
}

bool set_initial_registers(Dwfl_Thread* thread, void* thread_arg) {
    const StackStart& start = *static_cast<ProcessSymbols*>(thread_arg)->start;
#if defined(FLUSH_CHECK_ARCH_AARCH64)
    if (!dwfl_thread_state_registers(thread, 0, 32, start.general)) return false;
    dwfl_thread_state_register_pc(thread, start.pc);
    return true;
#else
    Dwarf_Word registers[17];
    if (start.is_32_bit) {
        // eax, ecx, edx, ebx, esp, ebp, esi, edi: from the 64-bit order.
        const int from[8] = {0, 2, 1, 3, 7, 6, 4, 5};
        for (int i = 0; i < 8; ++i) registers[i] = start.general[from[i]] & 0xFFFFFFFFu;
        registers[8] = start.pc;
        return dwfl_thread_state_registers(thread, 0, 9, registers);
    }
    for (int i = 0; i < 16; ++i) registers[i] = start.general[i];
    registers[16] = start.pc;
    return dwfl_thread_state_registers(thread, 0, 17, registers);
#endif
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    next_thread, get_thread, memory_read, set_initial_registers, nullptr, nullptr,
};

struct Walk {
    std::vector<std::uint64_t> pcs;
    std::size_t limit;
};

// From a return address back to its call: on AArch64 the call itself (four
// bytes, as every instruction), on x86 into it (its length is not known).
#if defined(FLUSH_CHECK_ARCH_AARCH64)
constexpr Dwarf_Addr kCallBack = 4;
#else
constexpr Dwarf_Addr kCallBack = 1;
#endif

int add_frame(Dwfl_Frame* frame, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
    walk->pcs.push_back(activation || walk->pcs.empty() ? pc : pc - kCallBack);
    return walk->pcs.size() < walk->limit ? DWARF_CB_OK : DWARF_CB_ABORT;
}

} // namespace

ProcessSymbolsHandle open_process_symbols(pid_t pid) {
    ProcessSymbolsHandle symbols(new ProcessSymbols);
    symbols->pid = pid;
    symbols->dwfl = dwfl_begin(&kCallbacks);
    if (symbols->dwfl == nullptr) return symbols;
    dwfl_report_begin(symbols->dwfl);
    const int reported = dwfl_linux_proc_report(symbols->dwfl, pid);
    dwfl_report_end(symbols->dwfl, nullptr, nullptr);
    dwfl_getmodules(symbols->dwfl, set_user_data, symbols.get(), 0);
    if (reported == 0) symbols->attached = dwfl_attach_state(symbols->dwfl, nullptr, pid, &kThreadCallbacks, symbols.get());
    return symbols;
}

bool function_at(ProcessSymbols* symbols, std::uint64_t pc, std::string* name, std::uint64_t* offset) {
    if (symbols == nullptr || symbols->dwfl == nullptr) return false;
    Dwfl_Module* module = dwfl_addrmodule(symbols->dwfl, pc);
    if (module == nullptr) return false;
    GElf_Off symbol_offset = 0;
    GElf_Sym symbol;
    const char* found = dwfl_module_addrinfo(module, pc, &symbol_offset, &symbol, nullptr, nullptr, nullptr);
    if (found == nullptr) return false;
    *name = found;
    *offset = symbol_offset;
    return true;
}

std::vector<std::uint64_t> stack_of(ProcessSymbols* symbols, const StackStart& start, std::size_t limit) {
    Walk walk{{}, limit};
    if (symbols == nullptr || !symbols->attached) {
        walk.pcs.push_back(start.pc);
        return walk.pcs;
    }
    symbols->start = &start;
    dwfl_getthread_frames(symbols->dwfl, start.tid, add_frame, &walk);
    symbols->start = nullptr;
    if (walk.pcs.empty()) walk.pcs.push_back(start.pc);
    return walk.pcs;
}

std::string function_of_writers(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const ObjectFacts facts = object_facts(fd);
    close(fd);
    static char* offline_debuginfo_path = nullptr;
    static const Dwfl_Callbacks offline = {
        dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address, &offline_debuginfo_path,
    };
    Dwfl* dwfl = dwfl_begin(&offline);
    if (dwfl == nullptr) return "";
    dwfl_report_begin(dwfl);
    Dwfl_Module* module = dwfl_report_offline(dwfl, path.c_str(), path.c_str(), -1);
    dwfl_report_end(dwfl, nullptr, nullptr);
    std::set<std::string> names;
    Dwarf_Addr bias = 0;
    if (module != nullptr && dwfl_module_getelf(module, &bias) != nullptr) {
        for (const FoundWrite& write : facts.writes) {
            GElf_Off offset = 0;
            GElf_Sym symbol;
            const char* name =
                dwfl_module_addrinfo(module, write.vaddr + bias, &offset, &symbol, nullptr, nullptr, nullptr);
            names.insert(name != nullptr ? name : "");
        }
    }
    dwfl_end(dwfl);
    return names.size() == 1 ? *names.begin() : "";
}
