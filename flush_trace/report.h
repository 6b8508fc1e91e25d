// flush_trace's report: lines for people, or one JSON document.
#pragma once

#include <cstdio>
#include <vector>

#include "trace.h"

void write_lines(std::FILE* out, const std::vector<Process>& processes);
void write_json(std::FILE* out, const std::vector<Process>& processes);
