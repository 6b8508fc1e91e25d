// What the preload library tells flush_trace: one line per event, fields
// separated by tabs, file names escaped (%, tab, CR and LF as %XX).
//
//   start   pid parent start_mode mode_now program [object...]
//           the program's needed objects have run their initializers; the
//           objects are listed only where the mode is no longer start_mode
//   program_init  pid before after      the program's own initializers
//   dlopen  pid before after requested [new object...]   only on a change
//   run_time pid before after           the program's own code, seen later
//   fork    pid parent mode             in the child
//   exec    pid mode path               the old image ends
//   untraced pid reason path            a program the library cannot enter
//   exit    pid mode how                how: exit or _exit
#pragma once

inline constexpr const char* kEventsVariable = "FLUSH_TRACE_EVENTS";
inline constexpr const char* kStartModeVariable = "FLUSH_TRACE_START_MODE";

inline constexpr const char* kEventStart = "start";
inline constexpr const char* kEventProgramInit = "program_init";
inline constexpr const char* kEventDlopen = "dlopen";
inline constexpr const char* kEventRunTime = "run_time";
inline constexpr const char* kEventFork = "fork";
inline constexpr const char* kEventExec = "exec";
inline constexpr const char* kEventUntraced = "untraced";
inline constexpr const char* kEventExit = "exit";

inline constexpr const char* kReasonStatic = "statically linked: the loader ignores LD_PRELOAD";
inline constexpr const char* kReasonSetUserId = "set-user-ID or set-group-ID: the loader ignores LD_PRELOAD";
inline constexpr const char* kReasonForeign = "built for another processor or word size";
