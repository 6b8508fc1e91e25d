// Text between the system's wide strings, its ANSI code page and our UTF-8,
// and its words for an error.
#pragma once

#include <windows.h>

#include <string>

std::string utf8_of(const std::wstring& text);
// Text in the ANSI code page, as main was given its arguments.
std::wstring wide_of(const std::string& text);
// One argument as the C run time splits a command line back into argv.
std::wstring quoted(const std::wstring& argument);
// The system's words for an error, on one line.
std::string system_message(DWORD error);
