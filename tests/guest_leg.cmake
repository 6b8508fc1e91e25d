# The arm64 leg that boots a real kernel: qemu-user has no ptrace of its
# guests, so what needs one (ptrace, the kernel's keeping of FPCR) runs under
# qemu-system-aarch64 on Debian's arm64 kernel. One boot (guest.boot, the
# fixture) runs every row; each row is then a test of its own (guest.ROW),
# read back from the console log. Where the emulator, the kernel
# or busybox (cmake/fetch_guest.sh fetches both) is missing, the leg skips, saying
# why.
enable_language(C)
find_program(FLUSH_CHECK_QEMU_SYSTEM qemu-system-aarch64)
if(DEFINED ENV{XDG_CACHE_HOME} AND "$ENV{XDG_CACHE_HOME}" MATCHES "^/")
    set(guest_cache "$ENV{XDG_CACHE_HOME}")
else()
    set(guest_cache "$ENV{HOME}/.cache")
endif()
set(FLUSH_CHECK_GUEST_KERNEL "${guest_cache}/flush_check/linux-arm64/vmlinuz" CACHE FILEPATH
    "Debian's arm64 kernel for the guest leg (cmake/fetch_guest.sh puts it there)")
set(FLUSH_CHECK_GUEST_BUSYBOX "${guest_cache}/flush_check/linux-arm64/busybox" CACHE FILEPATH
    "A static AArch64 busybox (Debian's busybox-static:arm64; cmake/fetch_guest.sh puts it there)")

# The cross C library, for the rows' dynamic programs.
if(CROSS_TRIPLET)
    set(guest_libraries /usr/${CROSS_TRIPLET}/lib)
else()
    set(guest_libraries /lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(guest_work ${CMAKE_CURRENT_BINARY_DIR}/guest)
set(guest_rows "")
set(guest_files "")

# add_guest_row(NAME COMMAND "shell command" [FILES file...] [REPLAY script] [CHECK script.cmake [-DVAR=value...]])
# Runs the command in the guest (by sh -c, in /tmp, with FILES in /opt on
# the PATH) and makes test guest.NAME of it: CHECK, a script of this folder,
# checks the row's output as it checks a program run under an emulator; with
# no CHECK, the row passes on exit status 0. REPLAY plays the row back in
# replay_row.sh's place (replay_report.sh, for flush_trace's rows).
function(add_guest_row name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMMAND;REPLAY" "FILES;CHECK")
    if(NOT arg_REPLAY)
        set(arg_REPLAY ${CMAKE_CURRENT_SOURCE_DIR}/guest/replay_row.sh)
    endif()
    set(guest_rows "${guest_rows}${name}\t${arg_COMMAND}\n" PARENT_SCOPE)
    set(guest_files ${guest_files} ${arg_FILES} PARENT_SCOPE)
    set(check "")
    if(arg_CHECK)
        list(POP_FRONT arg_CHECK script)
        set(check -DCHECK=${CMAKE_CURRENT_SOURCE_DIR}/${script} -DPROGRAM=${name} ${arg_CHECK})
    endif()
    add_test(NAME guest.${name}
        COMMAND ${CMAKE_COMMAND} -DWORK=${guest_work} -DROW=${name}
            -DREPLAY=${arg_REPLAY} ${check}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/guest/row.cmake)
    set_tests_properties(guest.${name} PROPERTIES FIXTURES_REQUIRED guest_boot SKIP_REGULAR_EXPRESSION "SKIP:")
endfunction()

# Static, so that each proves its point before any loader runs.
foreach(program fpcr_fz ptrace_fpcr)
    add_executable(guest_${program} guest/${program}.c)
    target_link_libraries(guest_${program} PRIVATE flush_check_settings)
    target_link_options(guest_${program} PRIVATE -static)
endforeach()

# The rows, one line each.
add_guest_row(flush_check_report COMMAND "flush_check" FILES $<TARGET_FILE:flush_check> CHECK run_program.cmake)
add_guest_row(fpcr_keeps_fz COMMAND "guest_fpcr_fz" FILES $<TARGET_FILE:guest_fpcr_fz>)
add_guest_row(ptrace_reads_fpcr COMMAND "guest_ptrace_fpcr" FILES $<TARGET_FILE:guest_ptrace_fpcr>)

# flush_trace's command mode, which needs ptrace: a case of its table
# (run_trace.cmake's keys, @names@ replaced) run in the guest as
# "flush_trace --json" with the case's arguments, its report the row's output,
# checked here as the x86-64 cases are. FILES: what the command needs in /opt.
if(FLUSH_TRACE_WATCHES)
    function(add_guest_trace_case name json)
        cmake_parse_arguments(PARSE_ARGV 2 arg "" "LAUNCHER" "FILES")
        string(CONFIGURE "${json}" json @ONLY)
        string(JSON count LENGTH "${json}" arguments)
        math(EXPR last "${count} - 1")
        set(words "")
        foreach(i RANGE ${last})
            string(JSON argument GET "${json}" arguments ${i})
            string(APPEND words " '${argument}'")
        endforeach()
        file(GENERATE OUTPUT ${guest_work}/cases/${name}.json CONTENT "${json}")
        set(launcher_file "")
        if(arg_LAUNCHER)
            set(launcher_file $<TARGET_FILE:${arg_LAUNCHER}>)
            set(arg_LAUNCHER "${arg_LAUNCHER} ")
        endif()
        add_guest_row(trace_${name}
            COMMAND "${arg_LAUNCHER}flush_trace --json -o /tmp/report.json${words} >/tmp/command.out; status=$?; cat /tmp/report.json; exit $status"
            FILES $<TARGET_FILE:flush_trace> ${launcher_file} ${arg_FILES}
            REPLAY ${CMAKE_CURRENT_SOURCE_DIR}/guest/replay_report.sh
            CHECK run_trace.cmake -DTRACER=flush_trace -DCASE=${guest_work}/cases/${name}.json
                -DWORK_DIR=${guest_work}/trace_work)
        set(guest_rows "${guest_rows}" PARENT_SCOPE)
        set(guest_files "${guest_files}" PARENT_SCOPE)
    endfunction()

    find_package(Threads REQUIRED)
    add_executable(fpcr_program ${fixtures}/fpcr_program.cpp)
    target_link_libraries(fpcr_program PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
    add_executable(fpcr_static_program ${fixtures}/fpcr_program.cpp)
    target_link_libraries(fpcr_static_program PRIVATE flush_check_warnings Threads::Threads)
    target_link_options(fpcr_static_program PRIVATE -static)
    target_compile_definitions(fpcr_static_program PRIVATE FIXTURE_STATIC)
    add_executable(fpcr_data_word ${fixtures}/fpcr_data_word.cpp)
    target_link_libraries(fpcr_data_word PRIVATE flush_check_warnings)
    target_link_options(fpcr_data_word PRIVATE -static -s)
    set(PROGRAM /opt/$<TARGET_FILE_NAME:fpcr_program>)
    set(PROGRAM_NAME $<TARGET_FILE_NAME:fpcr_program>)
    set(STATIC /opt/$<TARGET_FILE_NAME:fpcr_static_program>)
    set(STATIC_NAME $<TARGET_FILE_NAME:fpcr_static_program>)
    set(FAST_MATH /opt/$<TARGET_FILE_NAME:fast_math_library>)
    set(FAST_MATH_NAME $<TARGET_FILE_NAME:fast_math_library>)
    set(DATA_WORD /opt/$<TARGET_FILE_NAME:fpcr_data_word>)
    set(DATA_WORD_NAME $<TARGET_FILE_NAME:fpcr_data_word>)
    set(FESETROUND [=["fesetround", "__fesetround", "__GI___fesetround", "__GI_fesetround"]=])

    add_guest_trace_case(main_and_worker [=[{
  "arguments": ["@STATIC@", "main_and_worker"], "status": 0,
  "changes": [{"thread": "main", "object": "@STATIC_NAME@", "function": "main", "when": "run time",
               "on": ["FZ"], "off": [], "count": 1, "watched": true, "after": "0x01000000"},
              {"thread": "worker", "object": "@STATIC_NAME@", "function": "worker_switch_fz16_on",
               "when": "run time", "on": ["FZ16"], "off": [], "count": 1, "watched": true}]}]=]
        FILES $<TARGET_FILE:fpcr_static_program>)
    add_guest_trace_case(restore_in_main [=[{
  "arguments": ["@PROGRAM@", "restore_in_main"], "status": 0,
  "changes": [{"thread": "main", "object": "@PROGRAM_NAME@", "function": "switch_fz_on", "when": "run time",
               "on": ["FZ"], "off": [], "count": 1, "watched": true},
              {"thread": "main", "object": "@PROGRAM_NAME@", "function": "main", "when": "run time",
               "on": [], "off": ["FZ"], "count": 1, "watched": true, "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_program>)
    add_guest_trace_case(zero_register [=[{
  "arguments": ["@PROGRAM@", "xzr"], "status": 0,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1},
              {"thread": "main", "function": "clear_with_zero_register", "on": [], "off": ["FZ"], "count": 1,
               "after": "0x00000000", "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_program>)
    add_guest_trace_case(rounding_one_site [=[{
  "arguments": ["@PROGRAM@", "rounding", "1000"], "status": 0,
  "changes": [{"thread": "main", "function": [@FESETROUND@], "when": "run time",
               "on": ["RMode0"], "off": [], "count": 1000, "watched": true},
              {"thread": "main", "function": [@FESETROUND@], "when": "run time",
               "on": [], "off": ["RMode0"], "count": 1000, "watched": true, "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_program>)
    add_guest_trace_case(fork_inherits [=[{
  "arguments": ["@PROGRAM@", "fork"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "object": "@PROGRAM_NAME@", "function": "switch_fz_on", "when": "run time",
               "on": ["FZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_program>)
    if(fast_math_switches)
        add_guest_trace_case(fast_math_at_dlopen [=[{
  "arguments": ["@PROGRAM@", "dlopen", "@FAST_MATH@"], "status": 0,
  "changes": [{"thread": "main", "object": "@FAST_MATH_NAME@", "function": "set_fast_math", "when": "dlopen",
               "loaded_by": "@PROGRAM_NAME@", "on": ["FZ"], "off": [], "count": 1, "watched": true}]}]=]
            FILES $<TARGET_FILE:fpcr_program> $<TARGET_FILE:fast_math_library>)
    endif()
    # Its status says whether it read the word as the file holds it.
    add_guest_trace_case(data_word_in_code [=[{
  "arguments": ["@DATA_WORD@"], "status": 0, "unconfirmed": "@DATA_WORD_NAME@", "changes": []}]=]
        FILES $<TARGET_FILE:fpcr_data_word>)
    # What the processor kept is reported, not what was asked: qemu's -cpu
    # max keeps no trap enable.
    add_guest_trace_case(kept_not_asked [=[{
  "arguments": ["@PROGRAM@", "traps"], "status": 0,
  "changes": [{"thread": "main", "function": "switch_fz_on_asking_traps", "on": ["FZ"], "off": [],
               "before": "0x00000000", "after": "0x01000000"},
              {"thread": "main", "function": "main", "on": [], "off": ["FZ"], "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_program>)

    # Trying it the hard way (fpcr_cases.cpp): each program checks FPCR
    # itself and fails when what it sees is not what it did.
    add_executable(fpcr_cases ${fixtures}/fpcr_cases.cpp)
    target_link_libraries(fpcr_cases PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
    add_executable(fpcr_cases_stripped ${fixtures}/fpcr_cases.cpp)
    target_link_libraries(fpcr_cases_stripped PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
    target_link_options(fpcr_cases_stripped PRIVATE -s)
    add_library(fpcr_cases_library SHARED ${fixtures}/fpcr_cases_library.cpp)
    target_link_libraries(fpcr_cases_library PRIVATE flush_check_warnings)
    add_library(fpcr_cases_ctor_library SHARED ${fixtures}/fpcr_cases_library.cpp)
    target_link_libraries(fpcr_cases_ctor_library PRIVATE flush_check_warnings)
    target_compile_definitions(fpcr_cases_ctor_library PRIVATE CASES_CONSTRUCTOR)
    add_executable(fpcr_cases_linked ${fixtures}/fpcr_cases.cpp)
    target_link_libraries(fpcr_cases_linked PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads
        -Wl,--no-as-needed fpcr_cases_ctor_library)
    set_target_properties(fpcr_cases_linked PROPERTIES BUILD_RPATH /opt)
    add_library(fpcr_cases_unbounded_library SHARED ${fixtures}/fpcr_cases_library.cpp)
    target_link_libraries(fpcr_cases_unbounded_library PRIVATE flush_check_warnings)
    target_compile_options(fpcr_cases_unbounded_library PRIVATE -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables)
    target_link_options(fpcr_cases_unbounded_library PRIVATE -s)
    set(CASES /opt/$<TARGET_FILE_NAME:fpcr_cases>)
    set(CASES_NAME $<TARGET_FILE_NAME:fpcr_cases>)
    set(CASES_FILES $<TARGET_FILE:fpcr_cases>)
    set(CASES_LIBRARY /opt/$<TARGET_FILE_NAME:fpcr_cases_library>)
    set(CASES_LIBRARY_NAME $<TARGET_FILE_NAME:fpcr_cases_library>)
    set(CASES_CTOR_NAME $<TARGET_FILE_NAME:fpcr_cases_ctor_library>)
    set(CASES_STRIPPED /opt/$<TARGET_FILE_NAME:fpcr_cases_stripped>)
    set(CASES_STRIPPED_NAME $<TARGET_FILE_NAME:fpcr_cases_stripped>)
    set(CASES_UNBOUNDED_NAME $<TARGET_FILE_NAME:fpcr_cases_unbounded_library>)
    set(CASES_LINKED /opt/$<TARGET_FILE_NAME:fpcr_cases_linked>)
    set(CASES_LINKED_NAME $<TARGET_FILE_NAME:fpcr_cases_linked>)

    # The kernel hands a handler the thread's FPCR and puts the saved one
    # back at its return: the handler's write is watched, the return not.
    add_guest_trace_case(hard_handler [=[{
  "arguments": ["@CASES@", "handler"], "status": 0,
  "changes": [{"thread": "main", "function": "signal_fz_on", "on": ["FZ"], "off": [], "count": 1, "watched": true},
              {"thread": "main", "on": [], "off": ["FZ"], "watched": false, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_edit_context [=[{
  "arguments": ["@CASES@", "edit_context"], "status": 0,
  "changes": [{"thread": "main", "on": ["FZ"], "off": [], "watched": false, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    # Each thread's writes counted in it; the report lines of one thread
    # are not tied together here: run_trace.cmake binds a label at its
    # first match and does not go back.
    add_guest_trace_case(hard_threads [=[{
  "arguments": ["@CASES@", "threads", "16", "50"], "status": 0, "all_read": true,
  "changes": [
    {"thread": "t1", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t2", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t3", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t4", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t5", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t6", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t7", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t8", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t9", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t10", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t11", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t12", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t13", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t14", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t15", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"thread": "t16", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 50, "watched": true}]}]=]
        FILES ${CASES_FILES})
    # exec starts a program with FPCR 0: no change of the program's own.
    add_guest_trace_case(hard_vfork_exec [=[{
  "arguments": ["@CASES@", "vfork_exec"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "watched": true,
               "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_exec [=[{
  "arguments": ["@CASES@", "exec"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "watched": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_dlopen_cycles [=[{
  "arguments": ["@CASES@", "dlopen_cycles", "@CASES_LIBRARY@", "5"], "status": 0,
  "changes": [{"thread": "main", "object": "@CASES_LIBRARY_NAME@", "function": "(anonymous namespace)::fz_on()", "when": "run time",
               "on": ["FZ"], "off": [], "count": 5, "watched": true},
              {"thread": "main", "object": "@CASES_NAME@", "function": "main", "when": "run time",
               "on": [], "off": ["FZ"], "count": 5, "watched": true, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES} $<TARGET_FILE:fpcr_cases_library>)
    add_guest_trace_case(hard_linked_constructor [=[{
  "arguments": ["@CASES_LINKED@", "linked"], "status": 0,
  "changes": [{"thread": "main", "object": "@CASES_CTOR_NAME@", "function": "(anonymous namespace)::fz_on()",
               "when": "start-up", "on": ["FZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_cases_linked> $<TARGET_FILE:fpcr_cases_ctor_library>)
    # An IFUNC resolver that sets FZ runs as the loader relocates, before its
    # first consistent state: the loader's call that mapped the library stops.
    add_library(fpcr_ifunc_library SHARED ${fixtures}/fpcr_ifunc_library.cpp)
    target_link_libraries(fpcr_ifunc_library PRIVATE flush_check_warnings)
    add_executable(fpcr_cases_ifunc ${fixtures}/fpcr_cases.cpp)
    target_link_libraries(fpcr_cases_ifunc PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads
        -Wl,--no-as-needed fpcr_ifunc_library)
    set_target_properties(fpcr_cases_ifunc PROPERTIES BUILD_RPATH /opt)
    add_guest_trace_case(hard_ifunc_resolver_at_start_up [=[{
  "arguments": ["/opt/$<TARGET_FILE_NAME:fpcr_cases_ifunc>", "linked"], "status": 0,
  "changes": [{"thread": "main", "object": "$<TARGET_FILE_NAME:fpcr_ifunc_library>",
               "function": ["fpcr_ifunc_resolver", "fpcr_ifunc_chosen"],
               "when": "start-up", "on": ["FZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_cases_ifunc> $<TARGET_FILE:fpcr_ifunc_library>)
    add_guest_trace_case(hard_odd_registers [=[{
  "arguments": ["@CASES@", "odd_registers"], "status": 0,
  "changes": [{"thread": "main", "function": "fz_on_from_x18", "on": ["FZ"], "off": [], "after": "0x01000000", "watched": true},
              {"thread": "main", "function": "main", "on": [], "off": ["FZ"], "after": "0x00000000", "watched": true},
              {"thread": "main", "function": "fz_on_from_x30", "on": ["FZ"], "off": [], "after": "0x01000000", "watched": true},
              {"thread": "main", "function": "fz_off_from_x29", "on": [], "off": ["FZ"], "after": "0x00000000",
               "watched": true, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_demangled [=[{
  "arguments": ["@CASES@", "demangled"], "status": 0,
  "changes": [{"thread": "main", "function": "cases::Switcher::turn_on(int)", "symbol": "_ZN5cases8Switcher7turn_onEi",
               "on": ["FZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_stripped [=[{
  "arguments": ["@CASES_STRIPPED@", "demangled"], "status": 0, "unconfirmed": null,
  "changes": [{"thread": "main", "object": "@CASES_STRIPPED_NAME@", "on": ["FZ"], "off": [], "count": 1,
               "watched": true, "lasts_to_exit": true}]}]=]
        FILES $<TARGET_FILE:fpcr_cases_stripped>)
    add_guest_trace_case(hard_jit [=[{
  "arguments": ["@CASES@", "jit"], "status": 0, "unscanned": "anonymous",
  "changes": [{"thread": "main", "on": ["FZ"], "off": [], "watched": false, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_jit_round_trip [=[{
  "arguments": ["@CASES@", "jit_round_trip"], "status": 0, "unscanned": "anonymous", "changes": []}]=]
        FILES ${CASES_FILES})
    # Mapped, run and unmapped between two stops: told by perf, or where perf
    # is refused, seen at the call that mapped it.
    add_executable(without_perf ${fixtures}/without_perf.cpp)
    target_link_libraries(without_perf PRIVATE flush_check_warnings)
    add_guest_trace_case(hard_jit_unmapped [=[{
  "arguments": ["--error-exitcode=9", "@CASES@", "jit_unmapped"], "status": 9, "unscanned": "anonymous", "changes": []}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_jit_unmapped_without_perf [=[{
  "arguments": ["--error-exitcode=9", "@CASES@", "jit_unmapped"], "status": 9, "unscanned": "anonymous", "changes": []}]=]
        LAUNCHER without_perf FILES ${CASES_FILES})
    add_guest_trace_case(hard_exit3 [=[{
  "arguments": ["@CASES@", "exit3"], "status": 3,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_abort [=[{
  "arguments": ["@CASES@", "abort"], "status": 134,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    # As flush_trace(1) says: a program reading its own code sees the breakpoint.
    add_guest_trace_case(hard_own_code [=[{
  "arguments": ["@CASES@", "own_code"], "status": 4, "changes": []}]=]
        FILES ${CASES_FILES})
    # A timer's handler writes between the main thread's watched writes.
    add_guest_trace_case(hard_alarm [=[{
  "arguments": ["@CASES@", "alarm", "300"], "status": 0, "exact": false,
  "changes": [{"thread": "main", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 300, "watched": true,
               "before": "0x00000000", "after": "0x01000000"},
              {"thread": "main", "function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 300, "watched": true,
               "before": "0x01000000", "after": "0x00000000"}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_exec_from_thread [=[{
  "arguments": ["@CASES@", "exec_from_thread"], "status": 0, "processes": 2, "exact": false,
  "changes": [{"thread": "main", "function": "thread_fz_on", "on": ["FZ"], "off": [], "watched": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_trap_handler [=[{
  "arguments": ["@CASES@", "trap_handler"], "status": 0,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_blocked_thread [=[{
  "arguments": ["@CASES@", "blocked_thread"], "status": 0,
  "changes": [{"thread": "t1", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 3, "watched": true},
              {"thread": "t1", "function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 3, "watched": true}]}]=]
        FILES ${CASES_FILES})
    # The writer without bounds: a possible write not watched, its change
    # seen in the register at main's next watched write.
    add_guest_trace_case(hard_unbounded_library [=[{
  "arguments": ["@CASES@", "dlopen_cycles", "/opt/@CASES_UNBOUNDED_NAME@", "5"], "status": 0,
  "unconfirmed": "@CASES_UNBOUNDED_NAME@",
  "changes": [{"thread": "main", "on": ["FZ"], "off": [], "count": 5, "watched": false},
              {"thread": "main", "object": "@CASES_NAME@", "function": "main", "on": [], "off": ["FZ"], "count": 5,
               "watched": true, "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES} $<TARGET_FILE:fpcr_cases_unbounded_library>)
    add_guest_trace_case(hard_fork_while_threads [=[{
  "arguments": ["@CASES@", "fork_while_threads"], "status": 0, "processes": 2, "all_read": true,
  "changes": [
    {"thread": "t1", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 100, "watched": true},
    {"thread": "t2", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 100, "watched": true},
    {"thread": "t3", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 100, "watched": true},
    {"thread": "t4", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 100, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 100, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 100, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 100, "watched": true},
    {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 100, "watched": true},
    {"thread": "main", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 20, "watched": true},
    {"thread": "main", "function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 20, "watched": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_clone_vm [=[{
  "arguments": ["@CASES@", "clone_vm"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 10, "watched": true},
              {"thread": "main", "function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 10, "watched": true},
              {"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "watched": true,
               "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    # Not traced: what the kernel hands a handler (flush_trace(1)'s note on
    # handlers is x86's).
    add_guest_row(hard_handler_inherits COMMAND "fpcr_cases handler_inherits" FILES ${CASES_FILES})
    add_guest_row(hard_handler_inherits_traced COMMAND "flush_trace fpcr_cases handler_inherits"
        FILES ${CASES_FILES} $<TARGET_FILE:flush_trace>)
    # The text report's last line and --error-exitcode for code no scan covered.
    add_guest_row(hard_jit_text
        COMMAND "flush_trace --error-exitcode=9 fpcr_cases jit_round_trip 2>/tmp/r; s=$?; cat /tmp/r; [ $s = 9 ] && tail -n1 /tmp/r | grep -q 'went unscanned'"
        FILES ${CASES_FILES} $<TARGET_FILE:flush_trace>)
    # A thread the exit kills as it runs may end unread (then said so); the
    # changes are all there.
    add_guest_trace_case(hard_exit_while_writing [=[{
  "arguments": ["@CASES@", "exit_while_writing"], "status": 0, "exact": false,
  "changes": [{"thread": "t1", "function": "thread_fz_on", "on": ["FZ"], "off": [], "watched": true},
              {"thread": "t2", "function": "thread_fz_on", "on": ["FZ"], "off": [], "watched": true},
              {"thread": "t3", "function": "thread_fz_on", "on": ["FZ"], "off": [], "watched": true},
              {"thread": "t4", "function": "thread_fz_on", "on": ["FZ"], "off": [], "watched": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_exit_parked [=[{
  "arguments": ["@CASES@", "exit_parked"], "status": 0, "all_read": true,
  "changes": [{"thread": "t1", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 30, "watched": true},
              {"thread": "t2", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 30, "watched": true},
              {"thread": "t3", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 30, "watched": true},
              {"thread": "t4", "function": "thread_fz_on", "on": ["FZ"], "off": [], "count": 30, "watched": true},
              {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 30, "watched": true},
              {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 30, "watched": true},
              {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 30, "watched": true},
              {"function": "thread_fz_off", "on": [], "off": ["FZ"], "count": 30, "watched": true}]}]=]
        FILES ${CASES_FILES})
    # Each thread stopped at a watched write is served in its turn: none
    # waits for another's whole run (untraced first, for the comparison).
    add_guest_row(hard_fairness COMMAND "fpcr_cases fairness 300 && flush_trace fpcr_cases fairness 300"
        FILES ${CASES_FILES} $<TARGET_FILE:flush_trace>)
    # Code patched in place in the program's own scanned .text: FZ was on
    # for a while, so "no change" would be false; its page is then code
    # no scan covered as it now stands.
    add_guest_row(hard_patch_text
        COMMAND "flush_trace --error-exitcode=9 fpcr_cases patch_text 2>/tmp/r; s=$?; cat /tmp/r; [ $s = 9 ] && ! tail -n1 /tmp/r | grep -q '^flush_trace: no change in'"
        FILES ${CASES_FILES} $<TARGET_FILE:flush_trace>)
    add_guest_trace_case(hard_vfork_write [=[{
  "arguments": ["@CASES@", "vfork_write"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "function": "switch_fz_on", "on": ["FZ"], "off": [], "count": 1, "watched": true,
               "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES})
    add_guest_trace_case(hard_dlmopen [=[{
  "arguments": ["@CASES@", "dlmopen", "/opt/@CASES_CTOR_NAME@"], "status": 0,
  "changes": [{"thread": "main", "object": "@CASES_CTOR_NAME@", "function": "(anonymous namespace)::fz_on()",
               "when": "dlopen", "loaded_by": "@CASES_NAME@", "on": ["FZ"], "off": [], "count": 1, "watched": true,
               "lasts_to_exit": true}]}]=]
        FILES ${CASES_FILES} $<TARGET_FILE:fpcr_cases_ctor_library>)
    add_guest_trace_case(hard_not_found [=[{
  "arguments": ["no_such_command_r2"], "status": 127, "untraced": "not found", "changes": [],
  "stderr": "no_such_command_r2: command not found"}]=])
endif()

list(REMOVE_DUPLICATES guest_files)
list(JOIN guest_files "\n" guest_files)
file(GENERATE OUTPUT ${guest_work}/rows CONTENT "${guest_rows}")
file(GENERATE OUTPUT ${guest_work}/files CONTENT "${guest_files}\n")
add_test(NAME guest.boot
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/guest/boot.sh ${guest_work} "${FLUSH_CHECK_QEMU_SYSTEM}"
        ${FLUSH_CHECK_GUEST_KERNEL} ${FLUSH_CHECK_GUEST_BUSYBOX} ${guest_libraries}
        ${guest_work}/rows ${guest_work}/files)
set_tests_properties(guest.boot PROPERTIES FIXTURES_SETUP guest_boot SKIP_RETURN_CODE 77 TIMEOUT 200)
