#include "report_stream.h"

#include <cerrno>
#include <csignal>

int close_report(std::FILE* out) {
    // A write may have failed already (a terminal takes the report line by
    // line); errno then still holds its cause, as write_report cleared it.
    bool failed = std::ferror(out) != 0;
    int error = failed ? errno : 0;
    if (std::fflush(out) != 0) {
        if (!failed) error = errno;
        failed = true;
    }
    if (std::fclose(out) != 0) {
        if (!failed) error = errno;
        failed = true;
    }
    if (!failed) return 0;
    return error != 0 ? error : EIO;
}

void ignore_output_signals() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
