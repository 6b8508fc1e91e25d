// Text on Windows: between the system's wide strings, its ANSI code page
// and our UTF-8, an argument quoted for a command line, and the system's
// words for an error. Shared by the watcher and --load.
#pragma once

#include <windows.h>

#include <string>

std::string utf8_of(const std::wstring& text);
// Text in the ANSI code page, as main was given its arguments.
std::wstring wide_of(const std::string& text);
// One argument as the C run time splits a command line back into argv.
std::wstring quoted(const std::wstring& argument);
// The system's words for an error, on one line, without a closing period
// (a reason is put after a colon, as a shell's are).
std::string system_message(DWORD error);
