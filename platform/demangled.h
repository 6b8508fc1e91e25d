// C++ names as the source spells them: g++ (mingw's too) mangles as the
// Itanium ABI does. Every name a program reports passes through here; any
// other (a C name such as "i" would otherwise read as a type) stays as it is.
#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <string>

inline std::string demangled(const std::string& name) {
    if (name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);
    return result;
}
