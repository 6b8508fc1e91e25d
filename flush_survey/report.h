// The survey as a table for people, or as one JSON document.
#pragma once

#include <cstdio>

#include "survey.h"

void write_table(std::FILE* out, const Survey& survey);
void write_json(std::FILE* out, const Survey& survey, const char* version);
