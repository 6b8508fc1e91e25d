// The end of a program's report: whether all of it reached its stream.
#pragma once

#include <cstdio>

// Flushes and closes out, the stream a report was written to. Returns 0 when
// every byte of the report was written, else the error number of the first
// failure seen (EIO where the C library gave none). The report's writer
// clears errno before it starts, so that an older value is not taken for
// the cause.
int close_report(std::FILE* out);

// A reader that went away, or a file size limit, must not kill a program
// that writes a report: the write fails instead (EPIPE, EFBIG), and
// close_report says so.
void ignore_output_signals();
