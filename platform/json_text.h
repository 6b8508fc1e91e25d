// JSON text for the programs' --json reports.
#pragma once

#include <string>
#include <vector>

// text as a JSON string, quoted and escaped.
std::string json_string(const std::string& text);
// words as a JSON array of strings.
std::string json_strings(const std::vector<std::string>& words);
