// JSON text for the programs' --json reports.
#pragma once

#include <string>

// text as a JSON string, quoted and escaped.
std::string json_string(const std::string& text);
