// Launching the command: its arguments as the system holds them, quoted on
// one command line, started under the watcher, and a launch that failed in
// a shell's words.
#include "windows/watcher.h"

#include <windows.h>
#include <shellapi.h>

#include "windows/text.h"

namespace windows_watch {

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

namespace {

// Launch failures as a shell reports them: 127 where nothing is found to
// run, else 126.
int launch_status(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
                   error == ERROR_BAD_PATHNAME
               ? 127
               : 126;
}

} // namespace

DWORD start_debugged(const std::vector<std::wstring>& wide, PROCESS_INFORMATION* started) {
    std::wstring command_line;
    for (const std::wstring& argument : wide) command_line += (command_line.empty() ? L"" : L" ") + quoted(argument);
    // The console, standard handles, environment and working folder are
    // ours, passed on as they are; CreateProcess searches for the program
    // as cmd.exe would.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, DEBUG_PROCESS, nullptr, nullptr, &startup,
                        started)) {
        return GetLastError();
    }
    // The debug events bring their own handles to both; the process's is
    // kept for a command let go to a debugger of its own.
    CloseHandle(started->hThread);
    return ERROR_SUCCESS;
}

NeverRan never_ran(const std::string& file, const std::vector<std::wstring>& wide, DWORD cause) {
    const std::string command = wide.empty() ? file : utf8_of(wide.front());
    std::string reason = system_message(cause);
    if (const std::size_t insert = reason.find("%1"); insert != std::string::npos) {
        reason.replace(insert, 2, command); // "Bad EXE format for %1"
    }
    // A folder, as a shell says it.
    const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.front().c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder) return NeverRan{never_ran_process(0, command, "Is a directory"), 126};
    return NeverRan{never_ran_process(0, command, reason), launch_status(cause)};
}

} // namespace windows_watch
