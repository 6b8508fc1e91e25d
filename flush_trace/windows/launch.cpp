// Launching the command: its arguments as the system holds them, and a
// launch that failed in a shell's words.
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

// Launch failures as a shell reports them: 127 where nothing is found to
// run, else 126.
int launch_status(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
                   error == ERROR_BAD_PATHNAME
               ? 127
               : 126;
}

} // namespace windows_watch
