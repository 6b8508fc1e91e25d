// The watcher on Windows x86-64, through the Windows debugging interface,
// around the core all watchers share (watch_core.h).
//
// The command is started with DEBUG_PROCESS, so every process it starts is
// debugged too. The program is scanned at CREATE_PROCESS and each DLL at
// LOAD_DLL (which comes before the DLL's initializer) for LDMXCSR and
// VLDMXCSR; each one gets an int3, and the watcher carries the instruction
// out for the thread that reaches it (reads its operand, sets the register,
// moves past it): no thread ever runs the code without its breakpoint. Every
// thread's register is read at its other debug events, and at its end on
// ntdll's RtlExitUserThread and RtlExitUserProcess, as Windows gives no
// register at EXIT_THREAD or EXIT_PROCESS.
//
// A new thread, and a new process, starts with the default MXCSR (0x1f80),
// not with its creator's: Windows sets it so. The first register read of
// each is its own start, never a change against its creator.
#include "watch.h"

#include <windows.h>
#include <dbghelp.h>
#include <shellapi.h>
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mode_writes.h"
#include "objects_pe.h"
#include "watch_core.h"

bool can_watch_commands() { return true; }

namespace {

constexpr unsigned char kBreakpoint = 0xCC;
constexpr std::size_t kStackLimit = 1024;      // frames looked through for a LoadLibrary
constexpr DWORD kTrapFlag = 0x100;
constexpr DWORD kControlCExit = 0xC000013A;    // STATUS_CONTROL_C_EXIT: a command left at Ctrl-C
constexpr DWORD kWaitSlice = 100;              // ms between looks at a Ctrl-C

// --- Text -----------------------------------------------------------------

std::string utf8_of(const std::wstring& text) {
    if (text.empty()) return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Text in the ANSI code page, as main was given its arguments.
std::wstring wide_of(const std::string& text) {
    if (text.empty()) return L"";
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The command's arguments as the system holds them, in full: main's are in
// the ANSI code page, which has no "π" or "日本". They are the last ones of
// our own command line; each must be main's once narrowed, or main's are
// taken as they are.
std::vector<std::wstring> wide_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::wstring> wide;
    int count = 0;
    wchar_t** all = CommandLineToArgvW(GetCommandLineW(), &count);
    if (all != nullptr && static_cast<std::size_t>(count) >= arguments.size()) {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            std::wstring argument = all[static_cast<std::size_t>(count) - arguments.size() + i];
            const int size = WideCharToMultiByte(CP_ACP, 0, argument.c_str(), -1, nullptr, 0, nullptr, nullptr);
            std::string narrowed(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
            WideCharToMultiByte(CP_ACP, 0, argument.c_str(), -1, narrowed.data(), size, nullptr, nullptr);
            if (narrowed.c_str() != arguments[i]) break;
            wide.push_back(std::move(argument));
        }
    }
    if (all != nullptr) LocalFree(all);
    if (wide.size() != arguments.size()) {
        wide.clear();
        for (const std::string& argument : arguments) wide.push_back(wide_of(argument));
    }
    return wide;
}

// One argument as the C run time splits a command line back into argv:
// quoted where it holds a space, a tab or a quote, or is empty; a quote
// escaped, and the backslashes before a quote (or the closing one) doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out += argument[i];
    }
    return out + L"\"";
}

// The system's words for an error, on one line.
std::string system_message(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    for (char& c : message) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    return message;
}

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

// --- A debugged process's memory -------------------------------------------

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

// What the watcher reads of a loaded image's headers in memory.
struct ImageLayout {
    std::uint32_t size = 0;
    std::uint32_t exceptions = 0, exceptions_size = 0; // .pdata
    std::uint32_t exports = 0, exports_size = 0;
};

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

// --- The watcher's state ----------------------------------------------------

struct Module {
    std::uint64_t base = 0, end = 0;
    std::string path;
    const PeFacts* facts = nullptr; // null where the file could not be read
    std::uint64_t file = 0;         // the path's number, for CodeSpot
    ImageLayout layout;
};

enum class HookKind { entry, exit_thread, exit_process, create_process, debug_attach, make_code };
struct Hook {
    HookKind kind;
    unsigned char original;
    const char* function = nullptr; // with make_code: which
};

struct Traced {
    DWORD pid = 0;
    HANDLE handle = nullptr;
    ChangeBook book; // its Process in the report, and the changes seen
    bool loader_breakpoint_seen = false;
    std::uint64_t ntdll_base = 0, ntdll_end = 0; // where the loader's own breakpoint is
    bool watched = true; // false: a 32-bit program, which the 64-bit scan cannot read
    bool walkable = false; // dbghelp told of it, at its first stack walk (~50 ms under Wine)
    std::map<std::uint64_t, Site> sites;
    std::map<std::uint64_t, Hook> hooks;
    std::map<std::uint64_t, Module> modules; // by base
    DWORD exiting_thread = 0;                // the thread that called RtlExitUserProcess
    std::size_t code_made = 0; // memory made executable outside its images while it ran
    // A thread that runs one instruction of its own (a hooked function's
    // first, or a writer the watcher cannot carry out) while the others are
    // held: the breakpoint at step_at goes back after it.
    DWORD stepping = 0;
    std::uint64_t step_at = 0;
    std::vector<HANDLE> held;
};

struct TracedThread {
    DWORD tid = 0;
    DWORD pid = 0;
    HANDLE handle = nullptr;
    std::uint64_t teb = 0; // GS's base
    ThreadMode seen;
    bool end_read = false;
};

struct Watcher {
    std::vector<Process>* processes = nullptr;
    std::map<DWORD, Traced> procs;
    std::map<DWORD, TracedThread> threads;
    std::map<std::string, std::uint64_t> files; // a number for each module path
    DWORD command = 0;
    bool command_let_go = false; // to its own child's debugger: its end is waited for on its handle
    bool command_ended = false;
    DWORD command_status = 0;
};

Process& record_of(Watcher& w, const Traced& proc) { return (*w.processes)[proc.book.record]; }

std::uint64_t file_number(Watcher& w, const std::string& path) {
    std::string key = path;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return w.files.emplace(key, w.files.size() + 1).first->second;
}

const Module* module_at(const Traced& proc, std::uint64_t address) {
    auto it = proc.modules.upper_bound(address);
    if (it == proc.modules.begin()) return nullptr;
    --it;
    return address < it->second.end ? &it->second : nullptr;
}

// --- Registers ----------------------------------------------------------------

bool get_context(HANDLE thread, CONTEXT* context) {
    std::memset(context, 0, sizeof *context);
    context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
    return GetThreadContext(thread, context) != 0;
}

// Wine keeps the register in the FXSAVE area (and applies only that one).
FpModeBits mode_of(const CONTEXT& context) { return context.FltSave.MxCsr; }

void set_mode(CONTEXT& context, std::uint32_t value) {
    context.FltSave.MxCsr = value;
    context.MxCsr = value;
}

OperandRegisters operand_registers(const CONTEXT& c, std::uint64_t teb) {
    return OperandRegisters{{c.Rax, c.Rcx, c.Rdx, c.Rbx, c.Rsp, c.Rbp, c.Rsi, c.Rdi, c.R8, c.R9, c.R10, c.R11, c.R12,
                             c.R13, c.R14, c.R15},
                            0,
                            teb};
}

// --- Naming places and walking stacks -------------------------------------------

CodePlace place_of(const Traced& proc, std::uint64_t pc, bool return_address) {
    CodePlace place;
    place.known = true;
    place.offset = pc;
    const Module* module = module_at(proc, return_address ? pc - 1 : pc);
    if (module == nullptr) return place;
    place.object = module->path;
    place.offset = pc - module->base;
    std::string name;
    std::uint32_t offset = 0;
    // A return address may be one past its function's last call: named by
    // the call.
    const std::uint32_t rva = static_cast<std::uint32_t>(pc - module->base) - (return_address ? 1 : 0);
    if (module->facts != nullptr && pe_function_at(*module->facts, rva, &name, &offset)) {
        place.function = name;
        place.offset = offset + (return_address ? 1 : 0);
    }
    return place;
}

// StackWalk64's callbacks read the process being walked: its .pdata from
// its memory, its modules from the watcher's list.
const Traced* walked = nullptr;
RUNTIME_FUNCTION walked_function;

BOOL CALLBACK read_walked_memory(HANDLE process, DWORD64 address, PVOID out, DWORD size, LPDWORD done) {
    SIZE_T read = 0;
    const BOOL ok = ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &read);
    *done = static_cast<DWORD>(read);
    return ok;
}

PVOID CALLBACK walked_function_table(HANDLE process, DWORD64 pc) {
    const Module* module = walked != nullptr ? module_at(*walked, pc) : nullptr;
    if (module == nullptr || module->layout.exceptions == 0) return nullptr;
    const std::uint32_t rva = static_cast<std::uint32_t>(pc - module->base);
    std::size_t low = 0, high = module->layout.exceptions_size / sizeof(RUNTIME_FUNCTION);
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        RUNTIME_FUNCTION entry{};
        if (!read_memory(process, module->base + module->layout.exceptions + middle * sizeof entry, &entry, sizeof entry)) {
            return nullptr;
        }
        if (rva < entry.BeginAddress) {
            high = middle;
        } else if (rva >= entry.EndAddress) {
            low = middle + 1;
        } else {
            walked_function = entry;
            return &walked_function;
        }
    }
    return nullptr;
}

DWORD64 CALLBACK walked_module_base(HANDLE, DWORD64 pc) {
    const Module* module = walked != nullptr ? module_at(*walked, pc) : nullptr;
    return module != nullptr ? module->base : 0;
}

std::vector<CodePlace> stack_of(Traced& proc, const TracedThread& thread, const CONTEXT& context, std::uint64_t pc) {
    std::vector<CodePlace> places{place_of(proc, pc, false)};
    if (!proc.walkable) proc.walkable = SymInitialize(proc.handle, nullptr, FALSE) != 0; // StackWalk64 finds the process by it
    CONTEXT copy = context;
    copy.Rip = pc;
    STACKFRAME64 frame{};
    frame.AddrPC.Offset = pc;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    walked = &proc;
    bool first = true;
    while (places.size() < kStackLimit &&
           StackWalk64(IMAGE_FILE_MACHINE_AMD64, proc.handle, thread.handle, &frame, &copy, read_walked_memory,
                       walked_function_table, walked_module_base, nullptr)) {
        const std::uint64_t frame_pc = frame.AddrPC.Offset;
        if (frame_pc == 0) break;
        if (first && frame_pc == pc) { // the walk starts with the frame it was given
            first = false;
            continue;
        }
        first = false;
        places.push_back(place_of(proc, frame_pc, true));
    }
    walked = nullptr;
    return places;
}

void record_change(Watcher& w, Traced& proc, const TracedThread& thread, const CONTEXT& context, std::uint64_t pc,
                   FpModeBits before, FpModeBits after, bool watched) {
    CodeSpot spot{0, 0, pc};
    if (const Module* module = module_at(proc, pc)) spot = CodeSpot{0, module->file, pc - module->base};
    record_change(*w.processes, proc.book, static_cast<long>(thread.tid), spot, before, after, watched,
                  [&] { return stack_of(proc, thread, context, pc); });
}

// The register as read at an event, against what the watched writes left
// it at: a difference is a change nothing watched explains.
void check_mode(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context) {
    const FpModeBits before = thread.seen.mode;
    if (seen_mode_differs(thread.seen, mode_of(context))) {
        record_change(w, proc, thread, context, context.Rip, before, mode_of(context), false);
    }
}

void check_thread(Watcher& w, Traced& proc, TracedThread& thread) {
    CONTEXT context;
    if (get_context(thread.handle, &context)) check_mode(w, proc, thread, context);
}

// --- Scanning modules -------------------------------------------------------------

void add_hook(Traced& proc, std::uint64_t address, HookKind kind, const char* function = nullptr) {
    if (address == 0 || proc.hooks.count(address) || proc.sites.count(address)) return;
    unsigned char original = 0;
    if (!read_memory(proc.handle, address, &original, 1) || !write_code_byte(proc.handle, address, kBreakpoint)) return;
    proc.hooks[address] = Hook{kind, original, function};
}

void add_module(Watcher& w, Traced& proc, std::uint64_t base, HANDLE file, std::uint64_t name_pointer, bool unicode) {
    Module module;
    module.base = base;
    module.path = path_of_file(file);
    if (module.path.empty() && name_pointer != 0) {
        // The loader's own copy of the name, where the file gives none.
        std::uint64_t name_address = 0;
        if (read_memory(proc.handle, name_pointer, &name_address, sizeof name_address) && name_address != 0) {
            if (unicode) {
                wchar_t name[MAX_PATH] = {};
                if (read_memory(proc.handle, name_address, name, sizeof name - sizeof name[0])) module.path = utf8_of(name);
            } else {
                char name[MAX_PATH] = {};
                if (read_memory(proc.handle, name_address, name, sizeof name - 1)) module.path = name;
            }
        }
    }
    if (!read_layout(proc.handle, base, &module.layout)) return;
    module.end = base + module.layout.size;
    module.file = file_number(w, module.path);
    Process& record = record_of(w, proc);
    if (!module.path.empty()) {
        const PeFacts& facts = pe_facts(module.path);
        if (facts.readable && !facts.is_32_bit) module.facts = &facts;
    }
    if (module.facts == nullptr) {
        record.unscanned_code[module.path] += 1; // code no scan covered
    } else {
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
        if (const std::size_t unwatched =
                watch_writes(proc.sites, module.facts->writes, base, base, module.end, module.file, place_breakpoint)) {
            record.unconfirmed_writes[module.path] += unwatched;
        }
    }
    // Each thread's last register, where Windows gives none at its end.
    std::string name = module.path.substr(module.path.find_last_of("/\\") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "ntdll.dll") {
        proc.ntdll_base = base;
        proc.ntdll_end = module.end;
        add_hook(proc, base + exported_rva(proc.handle, base, module.layout, "RtlExitUserThread"), HookKind::exit_thread);
        add_hook(proc, base + exported_rva(proc.handle, base, module.layout, "RtlExitUserProcess"), HookKind::exit_process);
    }
    // Debuggers of the command's own: a process started with debug flags
    // never reaches us, and one we debug cannot be attached to. Wine keeps
    // both in kernelbase, where kernel32's exports are forwarders (not
    // code, so no hook).
    if (name == "kernelbase.dll" || name == "kernel32.dll") {
        if (const std::uint32_t rva = exported_rva(proc.handle, base, module.layout, "CreateProcessInternalW")) {
            add_hook(proc, base + rva, HookKind::create_process);
        }
        if (const std::uint32_t rva = exported_rva(proc.handle, base, module.layout, "DebugActiveProcess")) {
            add_hook(proc, base + rva, HookKind::debug_attach);
        }
        // Code a JIT makes, runs and frees between two looks at the memory:
        // each call that makes memory executable is counted as it is made.
        for (const char* function :
             {"VirtualAlloc", "VirtualAllocEx", "VirtualProtect", "VirtualProtectEx", "MapViewOfFile", "MapViewOfFileEx"}) {
            if (const std::uint32_t rva = exported_rva(proc.handle, base, module.layout, function)) {
                add_hook(proc, base + rva, HookKind::make_code, function);
            }
        }
    }
    proc.modules[base] = module;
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

// --- Breakpoints reached ------------------------------------------------------------

void hold_others(Watcher& w, Traced& proc, DWORD tid) {
    for (auto& [id, thread] : w.threads) {
        if (thread.pid == proc.pid && id != tid && SuspendThread(thread.handle) != static_cast<DWORD>(-1)) {
            proc.held.push_back(thread.handle);
        }
    }
}

// Runs the thread through the one instruction at address, with the original
// byte there and the other threads held; the breakpoint goes back at the
// thread's next event (a single step, or the fault the instruction raised).
// While another thread runs alone, this one is sent back to the breakpoint,
// to reach it again once the other is done.
DWORD run_alone(Watcher& w, Traced& proc, TracedThread& thread, CONTEXT& context, std::uint64_t address,
                unsigned char original) {
    context.Rip = address;
    if (proc.stepping != 0) {
        SetThreadContext(thread.handle, &context);
        return DBG_CONTINUE;
    }
    if (!write_code_byte(proc.handle, address, original)) return DBG_EXCEPTION_NOT_HANDLED;
    context.EFlags |= kTrapFlag;
    if (!SetThreadContext(thread.handle, &context)) {
        write_code_byte(proc.handle, address, kBreakpoint);
        return DBG_EXCEPTION_NOT_HANDLED;
    }
    proc.stepping = thread.tid;
    proc.step_at = address;
    hold_others(w, proc, thread.tid);
    return DBG_CONTINUE;
}

void end_step(Traced& proc) {
    if (proc.sites.count(proc.step_at) || proc.hooks.count(proc.step_at)) write_code_byte(proc.handle, proc.step_at, kBreakpoint);
    for (HANDLE held : proc.held) ResumeThread(held);
    proc.held.clear();
    proc.stepping = 0;
    proc.step_at = 0;
}

// A thread at one of our breakpoints on a writer: carry out the write.
DWORD carry_out_write(Watcher& w, Traced& proc, TracedThread& thread, CONTEXT& context, std::uint64_t address,
                      const Site& site) {
    std::uint64_t operand = 0;
    std::uint32_t value = 0;
    const std::uint32_t mask = context.FltSave.MxCsr_Mask != 0 ? context.FltSave.MxCsr_Mask : kDefaultMxcsrMask;
    if (!mode_write_operand(site.write, address, operand_registers(context, thread.teb), &operand) ||
        !read_memory(proc.handle, operand, &value, sizeof value) || (value & ~mask) != 0) {
        // The instruction would fault: the thread runs it itself, and the
        // fault it raises reaches the program as without the watcher.
        return run_alone(w, proc, thread, context, address, site.original);
    }
    check_mode(w, proc, thread, context);
    const FpModeBits before = mode_of(context);
    context.Rip = address;
    if (mode_changed(before, value)) record_change(w, proc, thread, context, address, before, value, true);
    set_mode(context, value);
    context.Rip = address + site.write.length;
    if (!SetThreadContext(thread.handle, &context)) return DBG_EXCEPTION_NOT_HANDLED;
    thread.seen = ThreadMode{true, value};
    return DBG_CONTINUE;
}

// Executable memory outside every image the watcher scanned or already
// counted (a JIT's code, a file mapped outside the loader): watched nowhere,
// so counted, by file ("" for private memory), one for each allocation.
void note_unscanned_code(Watcher& w, Traced& proc) {
    if (!proc.watched) return;
    constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    Process& record = record_of(w, proc);
    std::uint64_t address = 0, last_counted = ~std::uint64_t{0};
    MEMORY_BASIC_INFORMATION region{};
    while (VirtualQueryEx(proc.handle, reinterpret_cast<LPCVOID>(address), &region, sizeof region) == sizeof region) {
        const auto start = reinterpret_cast<std::uint64_t>(region.BaseAddress);
        const auto allocation = reinterpret_cast<std::uint64_t>(region.AllocationBase);
        if (region.State == MEM_COMMIT && (region.Protect & kExecutable) != 0 && (region.Protect & PAGE_GUARD) == 0 &&
            module_at(proc, start) == nullptr && allocation != last_counted) {
            last_counted = allocation;
            std::string name;
            if (region.Type != MEM_PRIVATE) {
                wchar_t mapped[MAX_PATH] = {};
                const DWORD length = K32GetMappedFileNameW(proc.handle, region.BaseAddress, mapped, MAX_PATH);
                if (length != 0) name = utf8_of(std::wstring(mapped, length));
            }
            record.unscanned_code[name] += 1;
        }
        const std::uint64_t next = start + region.RegionSize;
        if (next <= address) break;
        address = next;
    }
    // Made executable while it ran, and gone since, as the walk finds it or not.
    if (proc.code_made != 0) record.unscanned_code[""] = std::max(record.unscanned_code[""], proc.code_made);
}

// VirtualAlloc(address, size, type, protection), VirtualAllocEx(process,
// address, size, type, protection), VirtualProtect(address, size,
// protection, old), VirtualProtectEx(process, address, size, protection,
// old) and MapViewOfFile(Ex)(mapping, access, ...), at their first
// instruction: whether the call makes memory outside the process's images
// executable.
bool makes_code(const Traced& proc, const CONTEXT& context, const std::string& name) {
    constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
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

// The register of a thread about to end (and at RtlExitUserProcess, of
// every thread of its process, which ends with it).
void read_at_end(Watcher& w, Traced& proc, TracedThread& thread, const CONTEXT& context, bool whole_process) {
    check_mode(w, proc, thread, context);
    thread.end_read = true;
    if (!whole_process) return;
    note_unscanned_code(w, proc);
    proc.exiting_thread = thread.tid;
    for (auto& [id, other] : w.threads) {
        if (other.pid != proc.pid || id == thread.tid) continue;
        CONTEXT other_context;
        if (get_context(other.handle, &other_context)) {
            check_mode(w, proc, other, other_context);
            other.end_read = true;
        }
    }
}

// The command's own debugger is about to attach to a process we debug:
// every code byte put back and the process let go, so that its attach
// succeeds as without us. What it did until then is kept.
void let_go_for_command(Watcher& w, DWORD pid) {
    const auto it = w.procs.find(pid);
    if (it == w.procs.end()) return;
    Traced& proc = it->second;
    if (proc.stepping != 0) end_step(proc);
    for (const auto& [address, site] : proc.sites) write_code_byte(proc.handle, address, site.original);
    for (const auto& [address, hook] : proc.hooks) write_code_byte(proc.handle, address, hook.original);
    for (auto thread = w.threads.begin(); thread != w.threads.end();) {
        if (thread->second.pid != pid) {
            ++thread;
            continue;
        }
        if (proc.watched) check_thread(w, proc, thread->second);
        thread = w.threads.erase(thread);
    }
    // Not walked for unscanned code: it may be let go before the events of
    // its images have come, and is not vouched for from here on anyway.
    record_of(w, proc).debugged_by_command = true;
    if (pid == w.command) w.command_let_go = true;
    record_of(w, proc).still_running = true;
    if (proc.walkable) SymCleanup(proc.handle);
    DebugActiveProcessStop(pid);
    w.procs.erase(it);
}

DWORD on_breakpoint(Watcher& w, Traced& proc, TracedThread& thread, std::uint64_t address) {
    CONTEXT context;
    if (!get_context(thread.handle, &context)) return DBG_EXCEPTION_NOT_HANDLED;
    if (const auto site = proc.sites.find(address); site != proc.sites.end()) {
        return carry_out_write(w, proc, thread, context, address, site->second);
    }
    const auto hook = proc.hooks.find(address);
    if (hook == proc.hooks.end()) {
        check_mode(w, proc, thread, context);
        // The system's, as the loader starts, is in ntdll; an int3 elsewhere
        // (a DLL's initializer) is the program's own, even before it.
        if (!proc.loader_breakpoint_seen && address >= proc.ntdll_base && address < proc.ntdll_end) {
            proc.loader_breakpoint_seen = true;
            return DBG_CONTINUE;
        }
        return DBG_EXCEPTION_NOT_HANDLED; // the program's own
    }
    const Hook reached = hook->second;
    if (reached.kind == HookKind::entry) {
        // Once: from here on, changes are the program's own, at run time.
        write_code_byte(proc.handle, address, reached.original);
        proc.hooks.erase(hook);
        check_mode(w, proc, thread, context);
        proc.book.in_main = true;
        context.Rip = address;
        SetThreadContext(thread.handle, &context);
        return DBG_CONTINUE;
    }
    if (reached.kind == HookKind::create_process) {
        // CreateProcessInternalW's 7th argument, its creation flags: on the
        // stack, past the return address and the four arguments' home.
        DWORD flags = 0;
        if (read_memory(proc.handle, context.Rsp + 7 * 8, &flags, sizeof flags) &&
            (flags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) != 0) {
            ++record_of(w, proc).debugged_children;
        }
        return run_alone(w, proc, thread, context, address, reached.original);
    }
    if (reached.kind == HookKind::make_code) {
        if (makes_code(proc, context, reached.function)) ++proc.code_made;
        return run_alone(w, proc, thread, context, address, reached.original);
    }
    if (reached.kind == HookKind::debug_attach) {
        if (static_cast<DWORD>(context.Rcx) != proc.pid) let_go_for_command(w, static_cast<DWORD>(context.Rcx));
        return run_alone(w, proc, thread, context, address, reached.original);
    }
    // Read where the thread stands, at the hooked function's first
    // instruction: not one past the int3.
    context.Rip = address;
    read_at_end(w, proc, thread, context, reached.kind == HookKind::exit_process);
    return run_alone(w, proc, thread, context, address, reached.original);
}

DWORD on_exception(Watcher& w, const DEBUG_EVENT& event) {
    const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
    const auto proc_entry = w.procs.find(event.dwProcessId);
    const auto thread_entry = w.threads.find(event.dwThreadId);
    if (proc_entry == w.procs.end() || thread_entry == w.threads.end()) return DBG_EXCEPTION_NOT_HANDLED;
    Traced& proc = proc_entry->second;
    TracedThread& thread = thread_entry->second;
    if (proc.stepping == thread.tid) {
        end_step(proc);
        if (exception.ExceptionCode == EXCEPTION_SINGLE_STEP) {
            check_thread(w, proc, thread);
            return DBG_CONTINUE;
        }
        // The fault the instruction raised: the program's own.
    } else if (exception.ExceptionCode == EXCEPTION_BREAKPOINT) {
        return on_breakpoint(w, proc, thread, reinterpret_cast<std::uint64_t>(exception.ExceptionAddress));
    }
    check_thread(w, proc, thread);
    return DBG_EXCEPTION_NOT_HANDLED;
}

// --- Processes and threads ------------------------------------------------------------

void add_thread(Watcher& w, DWORD pid, DWORD tid, HANDLE handle, std::uint64_t teb) {
    TracedThread& thread = w.threads[tid];
    thread.tid = tid;
    thread.pid = pid;
    thread.handle = handle;
    thread.teb = teb;
    CONTEXT context;
    // Its own start (0x1f80 as Windows starts every thread), not a change.
    if (get_context(handle, &context)) thread.seen = ThreadMode{true, mode_of(context)};
}

void on_create_process(Watcher& w, const DEBUG_EVENT& event) {
    const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
    Traced& proc = w.procs[event.dwProcessId];
    proc.pid = event.dwProcessId;
    proc.handle = info.hProcess;
    Process record;
    record.pid = static_cast<long>(event.dwProcessId);
    record.main_thread = static_cast<long>(event.dwThreadId);
    record.command = path_of_file(info.hFile);
    proc.book.record = w.processes->size();
    w.processes->push_back(record);
    add_thread(w, proc.pid, event.dwThreadId, info.hThread, reinterpret_cast<std::uint64_t>(info.lpThreadLocalBase));
    if (const TracedThread& first = w.threads[event.dwThreadId]; first.seen.known) {
        record_of(w, proc).start_known = true;
        record_of(w, proc).mode_at_start = first.seen.mode;
    }
    BOOL is_32_bit = FALSE;
    if (IsWow64Process(proc.handle, &is_32_bit) && is_32_bit) {
        proc.watched = false;
        record_of(w, proc).traced = false;
        record_of(w, proc).reason = "a 32-bit program: flush_trace watches only 64-bit ones on Windows";
    } else {
        add_module(w, proc, reinterpret_cast<std::uint64_t>(info.lpBaseOfImage), info.hFile,
                   reinterpret_cast<std::uint64_t>(info.lpImageName), info.fUnicode != 0);
        // Start-up lasts until the program's entry point.
        add_hook(proc, reinterpret_cast<std::uint64_t>(info.lpStartAddress), HookKind::entry);
    }
    if (info.hFile != nullptr) CloseHandle(info.hFile);
}

void on_exit_thread(Watcher& w, DWORD tid) {
    const auto thread = w.threads.find(tid);
    if (thread == w.threads.end()) return;
    const auto proc = w.procs.find(thread->second.pid);
    if (proc != w.procs.end() && !thread->second.end_read && proc->second.watched) ++record_of(w, proc->second).unread_threads;
    w.threads.erase(thread);
}

void on_exit_process(Watcher& w, const DEBUG_EVENT& event) {
    const auto proc = w.procs.find(event.dwProcessId);
    if (proc != w.procs.end()) {
        Process& record = record_of(w, proc->second);
        const auto exiting = w.threads.find(proc->second.exiting_thread);
        if (exiting != w.threads.end() && exiting->second.seen.known) {
            record.exit_known = true;
            record.mode_at_exit = exiting->second.seen.mode;
        }
        for (auto it = w.threads.begin(); it != w.threads.end();) {
            if (it->second.pid != event.dwProcessId) {
                ++it;
                continue;
            }
            if (!it->second.end_read && proc->second.watched) ++record.unread_threads;
            it = w.threads.erase(it);
        }
        if (proc->second.walkable) SymCleanup(proc->second.handle);
        w.procs.erase(proc);
    }
    if (event.dwProcessId == w.command) {
        w.command_ended = true;
        w.command_status = event.u.ExitProcess.dwExitCode;
    }
}

DWORD handle_event(Watcher& w, const DEBUG_EVENT& event) {
    const auto proc = w.procs.find(event.dwProcessId);
    const auto thread = w.threads.find(event.dwThreadId);
    const bool watched = proc != w.procs.end() && proc->second.watched;
    switch (event.dwDebugEventCode) {
    case CREATE_PROCESS_DEBUG_EVENT:
        on_create_process(w, event);
        return DBG_CONTINUE;
    case CREATE_THREAD_DEBUG_EVENT:
        add_thread(w, event.dwProcessId, event.dwThreadId, event.u.CreateThread.hThread,
                   reinterpret_cast<std::uint64_t>(event.u.CreateThread.lpThreadLocalBase));
        return DBG_CONTINUE;
    case LOAD_DLL_DEBUG_EVENT:
        if (watched) {
            add_module(w, proc->second, reinterpret_cast<std::uint64_t>(event.u.LoadDll.lpBaseOfDll),
                       event.u.LoadDll.hFile, reinterpret_cast<std::uint64_t>(event.u.LoadDll.lpImageName),
                       event.u.LoadDll.fUnicode != 0);
        }
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
    case UNLOAD_DLL_DEBUG_EVENT:
        if (watched) remove_module(proc->second, reinterpret_cast<std::uint64_t>(event.u.UnloadDll.lpBaseOfDll));
        break;
    case EXCEPTION_DEBUG_EVENT:
        if (!watched) {
            if (proc != w.procs.end() && !proc->second.loader_breakpoint_seen &&
                event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                proc->second.loader_breakpoint_seen = true;
                return DBG_CONTINUE;
            }
            return DBG_EXCEPTION_NOT_HANDLED;
        }
        return on_exception(w, event);
    case EXIT_THREAD_DEBUG_EVENT:
        on_exit_thread(w, event.dwThreadId);
        return DBG_CONTINUE;
    case EXIT_PROCESS_DEBUG_EVENT:
        on_exit_process(w, event);
        return DBG_CONTINUE;
    default: // OUTPUT_DEBUG_STRING, RIP
        break;
    }
    if (watched && thread != w.threads.end()) check_thread(w, proc->second, thread->second);
    return DBG_CONTINUE;
}

// --- Waiting, and letting go -----------------------------------------------------------

using WaitForDebugEventExFunction = BOOL(WINAPI*)(LPDEBUG_EVENT, DWORD);

// WaitForDebugEventEx where the system has it (Wine does not).
BOOL wait_for_event(DEBUG_EVENT* event, DWORD milliseconds) {
    static const auto wait_ex = reinterpret_cast<WaitForDebugEventExFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForDebugEventEx")));
    return wait_ex != nullptr ? wait_ex(event, milliseconds) : WaitForDebugEvent(event, milliseconds);
}

volatile LONG let_go_requested = 0;
HANDLE let_go_done = nullptr;

// Ctrl-C and Ctrl-Break reach the command too, which shares our console: the
// watcher lets go of it and leaves it to them. A closing console gives us a
// few seconds, which the letting go needs.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        InterlockedExchange(&let_go_requested, 1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        InterlockedExchange(&let_go_requested, 1);
        if (let_go_done != nullptr) WaitForSingleObject(let_go_done, 4000);
        return TRUE;
    default:
        return FALSE;
    }
}

// Every breakpoint byte put back, every event still queued answered as
// without the watcher, and every process let go to run on as it would have.
void let_go_of_everything(Watcher& w) {
    DebugSetProcessKillOnExit(FALSE);
    for (auto& [pid, proc] : w.procs) {
        for (const auto& [address, site] : proc.sites) write_code_byte(proc.handle, address, site.original);
        for (const auto& [address, hook] : proc.hooks) write_code_byte(proc.handle, address, hook.original);
    }
    // A thread that reached a breakpoint before its byte went back runs the
    // original instruction instead.
    DEBUG_EVENT event;
    while (wait_for_event(&event, 0)) {
        DWORD answer = DBG_CONTINUE;
        const auto proc = w.procs.find(event.dwProcessId);
        const auto thread = w.threads.find(event.dwThreadId);
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT && proc != w.procs.end() && thread != w.threads.end()) {
            const EXCEPTION_RECORD& exception = event.u.Exception.ExceptionRecord;
            const auto address = reinterpret_cast<std::uint64_t>(exception.ExceptionAddress);
            if (proc->second.stepping == event.dwThreadId) {
                end_step(proc->second);
                if (exception.ExceptionCode != EXCEPTION_SINGLE_STEP) answer = DBG_EXCEPTION_NOT_HANDLED;
            } else if (exception.ExceptionCode == EXCEPTION_BREAKPOINT &&
                       (proc->second.sites.count(address) || proc->second.hooks.count(address))) {
                CONTEXT context;
                if (get_context(thread->second.handle, &context)) {
                    context.Rip = address;
                    SetThreadContext(thread->second.handle, &context);
                }
            } else {
                answer = DBG_EXCEPTION_NOT_HANDLED;
            }
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            answer = DBG_EXCEPTION_NOT_HANDLED;
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr) {
            CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            // Too late to watch: let go of it too, as it is.
            if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            DebugActiveProcessStop(event.dwProcessId);
            continue;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
    for (auto& [pid, proc] : w.procs) {
        if (proc.stepping != 0) end_step(proc);
        // What each thread holds as it is let go, against what was seen.
        for (auto& [tid, thread] : w.threads) {
            if (thread.pid != pid || SuspendThread(thread.handle) == static_cast<DWORD>(-1)) continue;
            if (proc.watched) check_thread(w, proc, thread);
            ResumeThread(thread.handle);
        }
        record_of(w, proc).still_running = true;
        note_unscanned_code(w, proc);
        if (proc.walkable) SymCleanup(proc.handle);
        DebugActiveProcessStop(pid);
    }
    w.threads.clear();
    w.procs.clear();
}

// Launch failures as a shell reports them: 127 where nothing is found to
// run, else 126.
int launch_status(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
                   error == ERROR_BAD_PATHNAME
               ? 127
               : 126;
}

} // namespace

// No clone is stopped on Windows (every new thread and process comes to the
// watcher as a debug event), and every DLL's code is seen at its load: the
// outcome names no way for either.
WatchOutcome watch_command(const std::string& file, const std::vector<std::string>& arguments,
                           std::vector<Process>* processes) {
    WatchOutcome outcome;
    const std::vector<std::wstring> wide = wide_arguments(arguments);
    std::wstring command_line;
    for (const std::wstring& argument : wide) command_line += (command_line.empty() ? L"" : L" ") + quoted(argument);

    let_go_requested = 0;
    let_go_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // The console, standard handles, environment and working folder are
    // ours, passed on as they are; CreateProcess searches for the program
    // as cmd.exe would.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, DEBUG_PROCESS, nullptr, nullptr, &startup,
                        &started)) {
        const DWORD cause = GetLastError();
        SetConsoleCtrlHandler(on_console_event, FALSE);
        CloseHandle(let_go_done);
        let_go_done = nullptr;
        // No process of the command ever ran: it is reported untraced, with
        // the system's reason and a shell's status.
        const std::string command = wide.empty() ? file : utf8_of(wide.front());
        std::string reason = system_message(cause);
        if (const std::size_t insert = reason.find("%1"); insert != std::string::npos) {
            reason.replace(insert, 2, command); // "Bad EXE format for %1"
        }
        // A folder, as a shell says it.
        const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.front().c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (folder) reason = "Is a directory";
        processes->push_back(never_ran_process(0, command, reason));
        outcome.status = folder ? 126 : launch_status(cause);
        return outcome;
    }
    // The debug events bring their own handles to both; the process's is
    // kept for a command let go to a debugger of its own.
    CloseHandle(started.hThread);

    Watcher w;
    w.processes = processes;
    w.command = started.dwProcessId;
    bool let_go = false;
    while (!w.command_ended) {
        if (let_go_requested != 0) {
            let_go = true;
            break;
        }
        if (w.command_let_go && WaitForSingleObject(started.hProcess, 0) == WAIT_OBJECT_0) {
            w.command_ended = GetExitCodeProcess(started.hProcess, &w.command_status) != 0;
            break;
        }
        DEBUG_EVENT event;
        if (!wait_for_event(&event, kWaitSlice)) {
            if (GetLastError() == ERROR_SEM_TIMEOUT || GetLastError() == WAIT_TIMEOUT) continue;
            if (w.command_let_go) {
                WaitForSingleObject(started.hProcess, kWaitSlice);
                continue;
            }
            outcome.error = "lost the command: " + system_message(GetLastError());
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, handle_event(w, event));
    }
    CloseHandle(started.hProcess);
    // What outlives the command runs on, let go.
    if (!w.procs.empty()) let_go_of_everything(w);
    SetEvent(let_go_done);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    CloseHandle(let_go_done);
    let_go_done = nullptr;
    if (let_go) {
        outcome.status = static_cast<int>(kControlCExit);
    } else if (!w.command_ended) {
        if (outcome.error.empty()) outcome.error = "lost the command: no debugged process is left, yet it did not end";
        outcome.status = -1;
    } else {
        outcome.status = static_cast<int>(w.command_status);
    }
    return outcome;
}
