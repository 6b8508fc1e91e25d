// What the programs' command lines share: --error-exitcode=N's value.
#pragma once

#include <cstdlib>
#include <string>

// The status of "--error-exitcode=N" (argument whole), from 0 to 255; false,
// with the usage error's words, where N is not one.
inline bool error_exit_code_of(const std::string& argument, int* code, std::string* error) {
    const std::string value = argument.substr(argument.find('=') + 1);
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number < 0 || number > 255) {
        *error = "--error-exitcode takes a status from 0 to 255, not '" + value + "'";
        return false;
    }
    *code = static_cast<int>(number);
    return true;
}
