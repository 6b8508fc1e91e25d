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
        cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FILES")
        string(CONFIGURE "${json}" json @ONLY)
        string(JSON count LENGTH "${json}" arguments)
        math(EXPR last "${count} - 1")
        set(words "")
        foreach(i RANGE ${last})
            string(JSON argument GET "${json}" arguments ${i})
            string(APPEND words " '${argument}'")
        endforeach()
        file(GENERATE OUTPUT ${guest_work}/cases/${name}.json CONTENT "${json}")
        add_guest_row(trace_${name}
            COMMAND "flush_trace --json -o /tmp/report.json${words} >/tmp/command.out; status=$?; cat /tmp/report.json; exit $status"
            FILES $<TARGET_FILE:flush_trace> ${arg_FILES}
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
