// flush_survey: what each flushing mode does on each unit of this machine,
// what it buys in speed, and where a mode set in the main thread reaches.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fp_mode.h"
#include "report.h"
#include "report_stream.h"
#include "survey.h"

namespace {

const char kUsage[] =
    "usage: flush_survey [--json]\n"
    "Tests each floating-point flushing mode (FTZ and DAZ on x86; FZ, and FZ16\n"
    "on AArch64, on ARM) on each unit, operation and format of this processor\n"
    "against the architecture manuals, measures what a denormal costs each\n"
    "operation, and whether a mode set in the main thread reaches a new thread,\n"
    "a signal handler, a forked child and a newly started program.\n"
    "\n"
    "  --json     write the survey as one JSON document\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when every cell is as documented, 1 when one is not or the\n"
    "survey cannot be written, 2 for a usage error.\n";

} // namespace

int main(int argc, char** argv) {
    // A copy started to see whether the mode reached it answers at once.
    if (argc == 2 && std::strcmp(argv[1], kReportModeOption) == 0) return exit_status_for_mode();

    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return close_report(stdout) == 0 ? 0 : 1;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("flush_survey %s\n", FLUSH_CHECK_VERSION);
            return close_report(stdout) == 0 ? 0 : 1;
        } else {
            std::fprintf(stderr, "flush_survey: unknown argument '%s' (see flush_survey --help)\n", argv[i]);
            return 2;
        }
    }

    // On 32-bit x86 the probes need SSE2: refuse before any SSE instruction.
    if ((this_processor().features & kRequiredFeatures) != kRequiredFeatures) {
        std::fprintf(stderr, "flush_survey: this processor has no %s unit, so there is no mode to survey\n",
                     kProbeUnitName);
        return 1;
    }

    // Each step sets the modes it measures. The rest runs with none, no
    // trap and rounding to nearest, whatever the survey started with (a
    // trap enabled would end it); the start is put back at the end.
    Survey survey{};
    survey.register_at_start = read_fp_mode();
    return under_probe_mode(0, [&survey, json] {
        survey.units = units_here();
        survey.absent = units_absent();
        survey.modes = survey_modes_on_units(survey.units);
        survey.cost = measure_cost(strongest_mode());
        survey.reach = measure_reach(strongest_mode(), this_program());

        ignore_output_signals();

        errno = 0; // so that close_report can tell a failed write's cause from an older one
        if (json) {
            write_json(stdout, survey, FLUSH_CHECK_VERSION);
        } else {
            write_table(stdout, survey);
        }
        if (const int error = close_report(stdout)) {
            std::fprintf(stderr, "flush_survey: cannot write the survey: %s\n", std::strerror(error));
            return 1;
        }
        return as_documented(survey) ? 0 : 1;
    });
}
