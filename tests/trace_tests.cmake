# flush_trace: fixtures built here, then a table of cases, each a JSON
# document that run_trace.cmake holds the exit status and report against.
if(NOT TARGET flush_trace)
    return()
endif()
set(fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
set(trace_work_dir ${CMAKE_CURRENT_BINARY_DIR}/trace_work)
set(trace_cases ${CMAKE_CURRENT_BINARY_DIR}/trace_cases)

# NAME.cpp, or SOURCE where the library is another build of one.
function(add_fixture_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE" "")
    if(NOT arg_SOURCE)
        set(arg_SOURCE ${name}.cpp)
    endif()
    add_library(${name} SHARED ${fixtures}/${arg_SOURCE})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
    target_link_libraries(${name} PRIVATE flush_check_warnings) # no sanitizer: loaded into plain processes
    if(WIN32)
        target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++) # Wine finds no other DLL
    endif()
endfunction()
add_fixture_library(switch_library)
add_fixture_library(flag_library)
add_fixture_library(fast_math_library)
target_compile_options(fast_math_library PRIVATE -ffast-math)
target_link_options(fast_math_library PRIVATE -ffast-math)

# Whether this compiler links its fast-math start-up code into a shared
# library (GCC 12 does; GCC 13 and clang 19 stopped).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtfastmath.o
    OUTPUT_VARIABLE crtfastmath OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND IS_ABSOLUTE "${crtfastmath}")
    set(fast_math_switches ON)
else()
    set(fast_math_switches OFF)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64|arm.*)$")
    set(flushing_bits FZ)
else()
    set(flushing_bits "FTZ;DAZ")
endif()

# Command mode watches writes through ptrace on Linux x86-64; the cases run
# natively only (under qemu-user a program can neither trace nor start
# another foreign one).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT CMAKE_CROSSCOMPILING)
    set(command_mode ON)
else()
    set(command_mode OFF)
endif()

# What flush_trace loads: the C library and the loader, and where it watches
# writes, the libraries that decode them and read objects and stacks.
if(CMAKE_OBJDUMP AND NOT FLUSH_CHECK_SANITIZE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(allowed libc.so.6 LOADER)
    if(FLUSH_TRACE_WATCHES)
        list(APPEND allowed libdw.so.1 libelf.so.1 libzydis.so.4.0 libzycore.so.1.4)
    endif()
    add_test(NAME trace.flush_trace_loads_c_library_only
        COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:flush_trace>
            "-DALLOWED=${allowed}" -P ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)
endif()

add_test(NAME trace.version COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:flush_trace> --version)
set_tests_properties(trace.version PROPERTIES PASS_REGULAR_EXPRESSION "^flush_trace ${PROJECT_VERSION}\r?\n$"
    FIXTURES_REQUIRED emulator)
add_test(NAME trace.help COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:flush_trace> --help)
set_tests_properties(trace.help PROPERTIES PASS_REGULAR_EXPRESSION "^usage: flush_trace \\[OPTIONS\\]"
    FIXTURES_REQUIRED emulator)

# One case: NAME, TEXT where the text report is checked too, then its JSON
# document (keys in run_trace.cmake), in which @variables@ and generator
# expressions are replaced; TRACER another flush_trace than the one built.
function(add_trace_case name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "TEXT" "TRACER;LAUNCHER" "")
    math(EXPR last "${ARGC} - 1")
    set(json "${ARGV${last}}") # last, whole: it may hold ';'
    if(NOT arg_TRACER)
        set(arg_TRACER $<TARGET_FILE:flush_trace>)
    endif()
    string(CONFIGURE "${json}" json @ONLY)
    if(arg_TEXT)
        string(JSON json SET "${json}" text true)
    endif()
    file(GENERATE OUTPUT ${trace_cases}/${name}.json CONTENT "${json}")
    add_test(NAME trace.${name}
        COMMAND ${CMAKE_COMMAND}
            -DTRACER=${arg_TRACER}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR};${arg_LAUNCHER}"
            -DCASE=${trace_cases}/${name}.json
            -DWORK_DIR=${trace_work_dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_trace.cmake)
    set_tests_properties(trace.${name} PROPERTIES FIXTURES_REQUIRED emulator SKIP_REGULAR_EXPRESSION "SKIP:")
endfunction()

# A case of the first change alone: NAME, the expected STATUS, OBJECT (a file
# name; "nobody" for none named, "none" for no change at all, "unreported"
# where no report is expected), ON, WHEN, LOADED_BY, UNTRACED (part of the
# reason some process is untraced for), then ARGUMENTS for flush_trace (the
# one built, or TRACER).
function(add_trace_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TRACER;STATUS;OBJECT;WHEN;LOADED_BY;UNTRACED" "ON;ARGUMENTS")
    set(case "{\"arguments\": [], \"status\": ${arg_STATUS}}")
    set(i 0)
    foreach(argument IN LISTS arg_ARGUMENTS)
        string(REPLACE "\\" "\\\\" argument "${argument}")
        string(REPLACE "\"" "\\\"" argument "${argument}")
        string(JSON case SET "${case}" arguments ${i} "\"${argument}\"")
        math(EXPR i "${i} + 1")
    endforeach()
    if(arg_OBJECT STREQUAL "unreported")
        string(JSON case SET "${case}" report false)
    elseif(arg_OBJECT STREQUAL "none")
        string(JSON case SET "${case}" changes "[]")
    else()
        if(arg_OBJECT STREQUAL "nobody")
            set(change "{\"object\": null}")
        else()
            set(change "{\"object\": \"${arg_OBJECT}\"}")
        endif()
        string(REPLACE ";" "\", \"" on "${arg_ON}")
        string(JSON change SET "${change}" on "[\"${on}\"]")
        string(JSON change SET "${change}" when "\"${arg_WHEN}\"")
        if(arg_LOADED_BY STREQUAL "null")
            string(JSON change SET "${change}" loaded_by null)
        elseif(arg_LOADED_BY)
            string(JSON change SET "${change}" loaded_by "\"${arg_LOADED_BY}\"")
        endif()
        string(JSON case SET "${case}" changes "[${change}]")
        string(JSON case SET "${case}" exact false) # the first change alone
    endif()
    if(arg_UNTRACED)
        string(JSON case SET "${case}" untraced "\"${arg_UNTRACED}\"")
    endif()
    # A library that cannot load fails --load with its cause on standard
    # error, though the report went to a file.
    if(arg_STATUS STREQUAL "1")
        string(JSON case SET "${case}" stderr "\"flush_trace: [^\\n]+: cannot load: \"")
    endif()
    if(arg_TRACER)
        add_trace_case(${name} TRACER ${arg_TRACER} "${case}")
    else()
        add_trace_case(${name} "${case}")
    endif()
endfunction()

# --load, on every target.
set(switch_file $<TARGET_FILE:switch_library>)
add_trace_test(load_switching_library STATUS 0 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
    WHEN dlopen ARGUMENTS --load ${switch_file})
add_trace_test(load_flag_raising_library STATUS 0 OBJECT none ARGUMENTS --load $<TARGET_FILE:flag_library>)
add_trace_test(load_with_error_exitcode STATUS 7 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
    WHEN dlopen ARGUMENTS --error-exitcode=7 --load $<TARGET_FILE:flag_library> ${switch_file})
add_trace_test(load_missing_library STATUS 1 OBJECT none UNTRACED "cannot load"
    ARGUMENTS --load ${trace_work_dir}/no_such_library${CMAKE_SHARED_LIBRARY_SUFFIX})
if(fast_math_switches)
    add_trace_test(load_fast_math_library STATUS 0 OBJECT $<TARGET_FILE_NAME:fast_math_library> ON ${flushing_bits}
        WHEN dlopen ARGUMENTS --load $<TARGET_FILE:fast_math_library>)
else()
    add_test(NAME trace.load_fast_math_library COMMAND ${CMAKE_COMMAND} -E echo
        "SKIP: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} links no fast-math start-up code into shared libraries")
    set_tests_properties(trace.load_fast_math_library PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
endif()
add_trace_test(usage_error STATUS 2 OBJECT unreported ARGUMENTS --no-such-option)
add_trace_test(load_without_library STATUS 2 OBJECT unreported ARGUMENTS --load)
if(NOT FLUSH_TRACE_WATCHES AND NOT FLUSH_TRACE_WATCHES_WINDOWS)
    # Builds without command mode say so for a command, as a usage error.
    add_trace_test(command_without_command_mode STATUS 2 OBJECT unreported ARGUMENTS -- no_such_command)
endif()

if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    # A library that switches nothing itself but needs the switching one:
    # the dependency is to blame, loaded by no object (flush_trace loaded it).
    add_library(needs_switch_library SHARED ${fixtures}/needs_switch_library.cpp)
    target_link_libraries(needs_switch_library PRIVATE switch_library flush_check_warnings)
    add_trace_test(load_blames_the_dependency STATUS 0 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
        WHEN dlopen LOADED_BY null ARGUMENTS --load $<TARGET_FILE:needs_switch_library>)
endif()

# Command mode on Windows x86-64, through the debugging interface, under
# Wine: one program with a case per argument, and the fast-math DLL.
if(FLUSH_TRACE_WATCHES_WINDOWS)
    add_executable(windows_program ${fixtures}/windows_program.cpp)
    target_link_libraries(windows_program PRIVATE flush_check_warnings shell32)
    set(WINDOWS_PROGRAM $<TARGET_FILE:windows_program>)
    set(WINDOWS_PROGRAM_NAME $<TARGET_FILE_NAME:windows_program>)
    set(FAST_MATH $<TARGET_FILE:fast_math_library>)
    set(FAST_MATH_NAME $<TARGET_FILE_NAME:fast_math_library>)
    set(windows_cases "")
    if(fast_math_switches)
        add_trace_case(windows_fast_math_dll_at_loadlibrary TEXT [=[{
          "arguments": ["@WINDOWS_PROGRAM@", "load", "@FAST_MATH@"], "status": 0,
          "changes": [{"thread": "main", "object": "@FAST_MATH_NAME@", "function": "set_fast_math", "when": "LoadLibrary",
                       "loaded_by": "@WINDOWS_PROGRAM_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 1,
                       "watched": true, "backtrace": ["LoadLibraryA", "main"], "lasts_to_exit": true}]}]=])
        # Loaded, freed and loaded again, most likely at one address: the
        # breakpoints of the DLL that went must not stand in the way of the next.
        add_trace_case(windows_dll_loaded_three_times TEXT [=[{
          "arguments": ["@WINDOWS_PROGRAM@", "reload_cycles", "@FAST_MATH@"], "status": 0,
          "changes": [{"thread": "main", "object": "@FAST_MATH_NAME@", "function": "set_fast_math", "when": "LoadLibrary",
                       "loaded_by": "@WINDOWS_PROGRAM_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 3, "watched": true},
                      {"thread": "main", "object": "@WINDOWS_PROGRAM_NAME@", "function": "restore_mode", "when": "run time",
                       "on": [], "off": ["FTZ", "DAZ"], "count": 3, "watched": true, "lasts_to_exit": true}]}]=])
        list(APPEND windows_cases windows_fast_math_dll_at_loadlibrary windows_dll_loaded_three_times)
    endif()
    # The same program, needing a DLL whose initializer switches: before the
    # entry point, in the loader's start. (Wine then starts main with the
    # default register again, which is seen there as a change not watched.)
    add_fixture_library(ctor_switch_library)
    add_executable(windows_start_up_program ${fixtures}/windows_program.cpp)
    target_compile_definitions(windows_start_up_program PRIVATE NEEDS_START_UP_LIBRARY)
    target_link_libraries(windows_start_up_program PRIVATE flush_check_warnings shell32 ctor_switch_library)
    set(WINDOWS_START_UP $<TARGET_FILE:windows_start_up_program>)
    set(ON_LOAD_NAME $<TARGET_FILE_NAME:ctor_switch_library>)
    add_trace_case(windows_dll_switches_at_start_up TEXT [=[{
      "arguments": ["@WINDOWS_START_UP@", "exit", "0"], "status": 0, "exact": false,
      "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "start-up",
                   "loaded_by": null, "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
    list(APPEND windows_cases windows_dll_switches_at_start_up)
    # A DLL's own int3 before the entry point is the program's, not the loader's.
    add_fixture_library(int3_start_up_library)
    add_executable(windows_int3_program ${fixtures}/windows_program.cpp)
    target_compile_definitions(windows_int3_program PRIVATE NEEDS_INT3_LIBRARY)
    target_link_libraries(windows_int3_program PRIVATE flush_check_warnings shell32 int3_start_up_library)
    add_trace_case(windows_int3_in_start_up_dll [=[{
      "arguments": ["$<TARGET_FILE:windows_int3_program>", "exit", "0"], "status": 0, "changes": []}]=])
    list(APPEND windows_cases windows_int3_in_start_up_dll)
    add_trace_case(windows_worker_thread TEXT [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "worker_thread"], "status": 0, "all_read": true,
      "changes": [{"thread": "worker", "object": "@WINDOWS_PROGRAM_NAME@", "function": "worker_switch_on",
                   "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
    add_trace_case(windows_thread_pool TEXT [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "thread_pool"], "status": 0, "all_read": true,
      "changes": [
        {"thread": "pool 1", "function": "worker_switch_on", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
        {"thread": "pool 2", "function": "worker_switch_on", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
        {"thread": "pool 3", "function": "worker_switch_on", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
        {"thread": "pool 4", "function": "worker_switch_on", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
    add_trace_case(windows_restore_in_main TEXT [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "restore_in_main"], "status": 0,
      "changes": [{"thread": "main", "object": "@WINDOWS_PROGRAM_NAME@", "function": "switch_ftz_on",
                   "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true, "backtrace": ["main"]},
                  {"thread": "main", "object": "@WINDOWS_PROGRAM_NAME@", "function": "restore_mode",
                   "when": "run time", "on": [], "off": ["FTZ"], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
    # The child's change is its own; the parent, which waits for it, has none.
    add_trace_case(windows_child_process TEXT [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "child"], "status": 0, "processes": 2, "all_read": true,
      "changes": [{"thread": "main", "object": "@WINDOWS_PROGRAM_NAME@", "function": "program_switch_on",
                   "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true,
                   "lasts_to_exit": true}]}]=])
    add_trace_case(windows_many_switches_at_one_site TEXT [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "many_switches"], "status": 0,
      "changes": [{"thread": "main", "object": "@WINDOWS_PROGRAM_NAME@", "function": "write_mode_word", "when": "run time",
                   "on": ["FTZ"], "off": [], "count": 1000, "watched": true, "backtrace": ["alternate_ftz", "main"]},
                  {"thread": "main", "object": "@WINDOWS_PROGRAM_NAME@", "function": "write_mode_word", "when": "run time",
                   "on": [], "off": ["FTZ"], "count": 1000, "watched": true, "backtrace": ["alternate_ftz", "main"],
                   "lasts_to_exit": true}]}]=])
    # A write the processor refuses faults as without the watcher, reaches
    # the program's handler, and changes nothing.
    foreach(case reserved_bits unreadable_operand)
        add_trace_case(windows_${case}_fault [=[{
          "arguments": ["@WINDOWS_PROGRAM@", "@case@"], "status": 12, "changes": []}]=])
        list(APPEND windows_cases windows_${case}_fault)
    endforeach()
    add_trace_case(windows_exit_status_passed_on [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "exit", "7"], "status": 7, "changes": []}]=])
    add_trace_case(windows_error_exitcode_on_change [=[{
      "arguments": ["--error-exitcode=9", "@WINDOWS_PROGRAM@", "switch", "0"], "status": 9,
      "changes": [{"function": "program_switch_on", "on": ["FTZ", "DAZ"], "off": []}]}]=])
    # Found as CreateProcess finds it, in the working folder.
    add_trace_case(windows_command_by_name TEXT [=[{
      "arguments": ["@WINDOWS_PROGRAM_NAME@", "exit", "3"], "directory": "$<TARGET_FILE_DIR:windows_program>",
      "status": 3, "changes": []}]=])
    # An argument CreateProcess must be given quoted comes back to main whole.
    add_trace_case(windows_quoted_arguments [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "quoting", "two words", "a \"quote\"", "back\\\"slash", "end with space\\"],
      "status": 0, "changes": []}]=])
    # Code written at run time is scanned by nobody: said so, never "no change".
    add_trace_case(windows_code_written_at_run_time TEXT [=[{
      "arguments": ["--error-exitcode=9", "@WINDOWS_PROGRAM@", "jit", "restore"], "status": 9, "changes": [],
      "unscanned": "anonymous"}]=])
    # ... even where it is freed before the process ends: counted as it is
    # made executable, by VirtualAlloc, VirtualProtect or MapViewOfFile.
    foreach(made IN ITEMS free protect_free map_free)
        add_trace_case(windows_code_written_and_freed_${made} [=[{
      "arguments": ["--error-exitcode=9", "@WINDOWS_PROGRAM@", "jit", "@made@"], "status": 9, "changes": [],
      "unscanned": "anonymous"}]=])
    endforeach()
    # A change that lasts to the end is seen at the exit hook: named at the
    # hooked function's first byte, not one past its int3, and walked from there.
    add_trace_case(windows_change_seen_at_exit [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "jit", "keep"], "status": 0, "unscanned": "anonymous",
      "changes": [{"thread": "main", "object": "ntdll.dll", "function": "RtlExitUserProcess", "offset": "0x0",
                   "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "watched": false,
                   "backtrace": ["ExitProcess", "exit"]}]}]=])
    # A process the command debugs itself is never watched: said so. One it
    # attaches to is let go first, so that its attach succeeds.
    add_trace_case(windows_child_debugged_by_command [=[{
      "arguments": ["--error-exitcode=9", "@WINDOWS_PROGRAM@", "debug_child"], "status": 9, "changes": [],
      "debugged": "debugged_children"}]=])
    add_trace_case(windows_command_attaches_to_its_child [=[{
      "arguments": ["--error-exitcode=9", "@WINDOWS_PROGRAM@", "attach_child"], "status": 9, "exact": false,
      "debugged": "debugged_by_command"}]=])
    # The command itself let go to its child's debugger: its end still seen.
    add_trace_case(windows_child_attaches_to_command [=[{
      "arguments": ["--error-exitcode=9", "@WINDOWS_PROGRAM@", "attached_by_child"], "status": 9, "exact": false,
      "debugged": "debugged_by_command"}]=])
    # Arguments outside the ANSI code page, in full: the program's path too.
    add_trace_case(windows_wide_argument [=[{
      "arguments": ["@WINDOWS_PROGRAM@", "wide_argument", "\u03c0\u65e5\u672c"], "status": 0, "changes": []}]=])
    set(WIDE_PROGRAM "${CMAKE_CURRENT_BINARY_DIR}/π日本.exe")
    add_custom_command(TARGET windows_program POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:windows_program> ${WIDE_PROGRAM})
    add_trace_case(windows_wide_program_path [=[{
      "arguments": ["@WIDE_PROGRAM@", "exit", "5"], "status": 5, "changes": []}]=])
    add_trace_case(windows_command_not_found [=[{
      "arguments": ["no_such_command_flush_trace_knows"], "status": 127, "report": false}]=])
    add_trace_case(windows_command_not_executable [=[{
      "arguments": ["@fixtures@/windows_program.cpp"], "status": 126, "report": false}]=])
    # The shell's words and status, as on Linux.
    add_trace_case(windows_command_is_a_folder [=[{
      "arguments": ["@fixtures@"], "status": 126, "report": false, "stderr": "flush_trace: .*fixtures: Is a directory"}]=])
    list(APPEND windows_cases windows_worker_thread windows_thread_pool windows_restore_in_main windows_child_process
        windows_many_switches_at_one_site windows_exit_status_passed_on windows_error_exitcode_on_change
        windows_command_by_name windows_quoted_arguments windows_code_written_at_run_time windows_change_seen_at_exit
        windows_child_debugged_by_command windows_command_attaches_to_its_child
        windows_child_attaches_to_command windows_wide_argument windows_wide_program_path
        windows_command_not_found windows_command_not_executable windows_command_is_a_folder)
    foreach(case IN LISTS windows_cases)
        # A watcher that resumes the wrong thread can leave one looping at a breakpoint.
        set_tests_properties(trace.${case} PROPERTIES TIMEOUT 300)
    endforeach()
endif()

if(NOT command_mode)
    return()
endif()

# Command mode. Every write of the fixtures is an LDMXCSR in a function of
# their own, named below.
find_package(Threads REQUIRED)
function(add_fixture_program name source)
    add_executable(${name} ${fixtures}/${source})
    target_link_libraries(${name} PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
endfunction()
add_fixture_library(ctor_switch_library)
# The same library under another name: loaded where the first was unloaded.
add_fixture_library(ctor_switch_library_again SOURCE ctor_switch_library.cpp)
add_fixture_library(deep_ctor_library)
add_fixture_library(callable_switch_library)
add_fixture_library(needs_ctor_switch_library)
target_link_libraries(needs_ctor_switch_library PRIVATE ctor_switch_library)
add_fixture_program(watched_program watched_program.cpp)
add_fixture_program(switch_program switch_program.cpp)
add_fixture_program(static_switch_program switch_program.cpp)
target_link_options(static_switch_program PRIVATE -static)
# Needs, in this order, the library whose initializer switches and one that
# needs it: load order is not the order of initializers.
add_fixture_program(link_order_program switch_program.cpp)
target_link_options(link_order_program PRIVATE LINKER:--no-as-needed) # needed though no symbol is used
target_link_libraries(link_order_program PRIVATE
    $<TARGET_LINKER_FILE:ctor_switch_library> $<TARGET_LINKER_FILE:needs_ctor_switch_library>)
add_dependencies(link_order_program ctor_switch_library needs_ctor_switch_library)
# Needs the --load cases' switching library, whose write is in the platform
# layer's code. (The install and archive tests run it too.)
add_fixture_program(startup_switch_program watched_program.cpp)
target_link_options(startup_switch_program PRIVATE LINKER:--no-as-needed)
target_link_libraries(startup_switch_program PRIVATE switch_library)
# Needs a library whose IFUNC resolver switches: run as the loader relocates
# it, before its first consistent state.
add_fixture_library(ifunc_switch_library)
add_fixture_program(ifunc_startup_program switch_program.cpp)
target_link_options(ifunc_startup_program PRIVATE LINKER:--no-as-needed)
target_link_libraries(ifunc_startup_program PRIVATE ifunc_switch_library)

# The same program for 32-bit x86, static (this machine need not have the
# 32-bit C library), where the cross compiler is installed and this machine
# runs such a program.
find_program(I686_CXX i686-linux-gnu-g++)
set(i686_skip_reason "")
if(NOT I686_CXX)
    set(i686_skip_reason "no i686-linux-gnu-g++ to build a 32-bit x86 program (Debian: g++-i686-linux-gnu)")
else()
    include(${PROJECT_SOURCE_DIR}/cmake/x86_32_runs.cmake)
    flush_check_x86_32_runs(i686_runs i686_why_not COMPILER ${I686_CXX} STATIC)
    if(NOT i686_runs)
        set(i686_skip_reason "${i686_why_not}")
    endif()
endif()
if(I686_CXX)
    set(i686_program ${CMAKE_CURRENT_BINARY_DIR}/switch_program_i686)
    set(i686_flags -std=c++17 -O2 -Wall -Wextra -Wpedantic)
    if(CMAKE_COMPILE_WARNING_AS_ERROR)
        list(APPEND i686_flags -Werror)
    endif()
    set(i686_STRIPPED ${CMAKE_CURRENT_BINARY_DIR}/switch_program_i686_stripped)
    add_custom_command(OUTPUT ${i686_program} ${i686_STRIPPED}
        COMMAND ${I686_CXX} ${i686_flags} -static -I${fixtures} ${fixtures}/switch_program.cpp -o ${i686_program}
        COMMAND ${I686_CXX} ${i686_flags} -static -s -I${fixtures} ${fixtures}/switch_program.cpp -o ${i686_STRIPPED}
        DEPENDS ${fixtures}/switch_program.cpp ${fixtures}/mxcsr_writer.h
        COMMENT "Building the 32-bit x86 switch program, and a stripped copy" VERBATIM)
    add_custom_target(i686_switch_program ALL DEPENDS ${i686_program} ${i686_STRIPPED})
endif()

# Names the cases use as @NAME@.
set(WATCHED $<TARGET_FILE:watched_program>)
set(WATCHED_NAME $<TARGET_FILE_NAME:watched_program>)
set(SWITCH $<TARGET_FILE:switch_program>)
set(SWITCH_NAME $<TARGET_FILE_NAME:switch_program>)
set(ON_LOAD $<TARGET_FILE:ctor_switch_library>)
set(ON_LOAD_NAME $<TARGET_FILE_NAME:ctor_switch_library>)
set(ON_LOAD_DIR $<TARGET_FILE_DIR:ctor_switch_library>)
set(NEEDS_ON_LOAD $<TARGET_FILE:needs_ctor_switch_library>)
set(ON_LOAD_AGAIN $<TARGET_FILE:ctor_switch_library_again>)
set(ON_LOAD_AGAIN_NAME $<TARGET_FILE_NAME:ctor_switch_library_again>)
set(DEEP_ON_LOAD $<TARGET_FILE:deep_ctor_library>)
set(DEEP_ON_LOAD_NAME $<TARGET_FILE_NAME:deep_ctor_library>)
set(CALLABLE $<TARGET_FILE:callable_switch_library>)
set(CALLABLE_NAME $<TARGET_FILE_NAME:callable_switch_library>)
set(FLAG $<TARGET_FILE:flag_library>)
set(STARTUP $<TARGET_FILE:startup_switch_program>)
set(STATIC $<TARGET_FILE:static_switch_program>)
set(STATIC_NAME $<TARGET_FILE_NAME:static_switch_program>)
set(SWITCH_LIBRARY_NAME $<TARGET_FILE_NAME:switch_library>)
# fesetround as symbol tables and debugging information may name it.
set(FESETROUND [=["fesetround", "__fesetround", "__GI___fesetround", "__GI_fesetround"]=])

# Threads.
add_trace_case(worker_thread TEXT [=[{
  "arguments": ["@WATCHED@", "worker_thread"], "status": 0,
  "changes": [{"thread": "worker", "object": "@WATCHED_NAME@", "function": "worker_switch_on",
               "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(restore_in_main TEXT [=[{
  "arguments": ["@WATCHED@", "restore_in_main"], "status": 0,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on",
               "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true},
              {"thread": "main", "object": "@WATCHED_NAME@", "function": "restore_mode",
               "when": "run time", "on": [], "off": ["FTZ"], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(thread_pool TEXT [=[{
  "arguments": ["@WATCHED@", "thread_pool"], "status": 0,
  "changes": [
    {"thread": "pool 1", "object": "@WATCHED_NAME@", "function": "pool_worker_switch_on", "when": "run time",
     "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
    {"thread": "pool 2", "object": "@WATCHED_NAME@", "function": "pool_worker_switch_on", "when": "run time",
     "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
    {"thread": "pool 3", "object": "@WATCHED_NAME@", "function": "pool_worker_switch_on", "when": "run time",
     "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
    {"thread": "pool 4", "object": "@WATCHED_NAME@", "function": "pool_worker_switch_on", "when": "run time",
     "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
# Threads the kernel kills as their process exits, some as they start and
# some as they end, where it gives them no exit stop at times: each is read
# all the same, so that the answer is "no change" on every run.
add_trace_case(threads_end_with_the_process TEXT [=[{
  "arguments": ["@WATCHED@", "threads_end_with_the_process"], "status": 0, "processes": 25, "all_read": true,
  "changes": []}]=])
# The process does not end at _exit after all (a filter of its own refuses
# exit_group): the other thread, held there, goes on and is read at its own
# end.
add_trace_case(exit_group_refused TEXT [=[{
  "arguments": ["@WATCHED@", "exit_group_refused"], "status": 0, "all_read": true, "changes": []}]=])
set_tests_properties(trace.exit_group_refused PROPERTIES TIMEOUT 60)
# A signal that comes for the thread at _exit as the others are held: its
# handler, waiting for one of them, is not run.
add_trace_case(handler_at_exit [=[{
  "arguments": ["@WATCHED@", "handler_at_exit"], "status": 0, "processes": 41, "changes": []}]=])
set_tests_properties(trace.handler_at_exit PROPERTIES TIMEOUT 60)
add_trace_case(switch_in_main TEXT [=[{
  "arguments": ["@WATCHED@", "switch_in_main"], "status": 0,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "backtrace": ["main"], "lasts_to_exit": true}]}]=])
add_trace_case(vldmxcsr_in_main TEXT [=[{
  "arguments": ["@WATCHED@", "vex_switch_in_main"], "status": 0, "skip_status": 77,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "vex_switch_ftz_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(no_change TEXT [=[{
  "arguments": ["--", "@WATCHED@", "print"], "status": 3, "processes": 1, "changes": []}]=])
# The program run through the loader named as the command (the x86-64 ABI's
# path for it): the loader's own start is no C library's.
add_trace_case(program_run_by_the_loader [=[{
  "arguments": ["/lib64/ld-linux-x86-64.so.2", "@WATCHED@", "switch_in_main"], "status": 0,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "when": "run time", "on": ["FTZ"], "off": [],
               "count": 1, "watched": true}]}]=])

# Libraries: at start-up, in dlopen, called after dlopen; libm. An IFUNC
# resolver runs before the loader's first consistent state: the library was
# scanned at the system call that mapped it.
add_trace_case(startup_library_despite_link_order TEXT [=[{
  "arguments": ["$<TARGET_FILE:link_order_program>", "exit", "0"], "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "start-up",
               "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(switch_at_start_up TEXT [=[{
  "arguments": ["@STARTUP@", "print"], "status": 3,
  "changes": [{"thread": "main", "object": "@SWITCH_LIBRARY_NAME@", "when": "start-up",
               "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(ifunc_resolver_at_start_up TEXT [=[{
  "arguments": ["$<TARGET_FILE:ifunc_startup_program>", "exit", "0"], "status": 0,
  "changes": [{"thread": "main", "object": "$<TARGET_FILE_NAME:ifunc_switch_library>",
               "function": ["ifunc_switch_resolver", "ifunc_switch_chosen"], "when": "start-up", "on": ["FTZ"],
               "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(plugin_whose_dependency_switches TEXT [=[{
  "arguments": ["@WATCHED@", "dlopen", "@NEEDS_ON_LOAD@"], "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "loaded_by": "@WATCHED_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(initializer_deep_in_its_calls [=[{
  "arguments": ["@WATCHED@", "dlopen", "@DEEP_ON_LOAD@"], "status": 0,
  "changes": [{"thread": "main", "object": "@DEEP_ON_LOAD_NAME@", "function": "deep_switch_on", "when": "dlopen",
               "loaded_by": "@WATCHED_NAME@", "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
# A nameless writer the loader runs is named for what it is: the compiler's
# fast-math start-up code, its symbols stripped.
if(fast_math_switches)
    add_fixture_library(stripped_fast_math_library SOURCE fast_math_library.cpp)
    target_compile_options(stripped_fast_math_library PRIVATE -ffast-math)
    target_link_options(stripped_fast_math_library PRIVATE -ffast-math -s)
    set(STRIPPED_FAST_MATH $<TARGET_FILE:stripped_fast_math_library>)
    set(STRIPPED_FAST_MATH_NAME $<TARGET_FILE_NAME:stripped_fast_math_library>)
    add_trace_case(nameless_initializer_named_as_one TEXT [=[{
  "arguments": ["@WATCHED@", "dlopen", "@STRIPPED_FAST_MATH@"], "status": 0,
  "changes": [{"thread": "main", "object": "@STRIPPED_FAST_MATH_NAME@", "initializer": ".init_array",
               "when": "dlopen", "loaded_by": "@WATCHED_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 1,
               "watched": true}]}]=])
endif()
# Two libraries loaded one after the other, perhaps at one address: each is
# named for its own switch.
add_trace_case(library_where_another_was TEXT [=[{
  "arguments": ["@WATCHED@", "reload", "@ON_LOAD@", "@ON_LOAD_AGAIN@"], "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true},
              {"thread": "main", "object": "@WATCHED_NAME@", "function": "restore_mode", "when": "run time",
               "on": [], "off": ["FTZ", "DAZ"], "count": 1, "watched": true},
              {"thread": "main", "object": "@ON_LOAD_AGAIN_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
# One library loaded and unloaded three times, at another address each
# time: one place, counted three times.
add_trace_case(library_loaded_three_times TEXT [=[{
  "arguments": ["@WATCHED@", "reload_cycles", "@ON_LOAD@"], "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "on": ["FTZ", "DAZ"], "off": [], "count": 3, "watched": true},
              {"thread": "main", "object": "@WATCHED_NAME@", "function": "restore_mode", "when": "run time",
               "on": [], "off": ["FTZ", "DAZ"], "count": 3, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(dlopen_in_second_thread TEXT [=[{
  "arguments": ["@WATCHED@", "dlopen_in_thread", "@NEEDS_ON_LOAD@"], "status": 0,
  "changes": [{"thread": "opener", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "loaded_by": "@WATCHED_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(relative_dlopen_path TEXT [=[{
  "arguments": ["@WATCHED@", "dlopen", "./@ON_LOAD_NAME@"], "directory": "@ON_LOAD_DIR@", "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "loaded_by": "@WATCHED_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(dlmopen_new_namespace TEXT [=[{
  "arguments": ["@WATCHED@", "dlmopen", "@NEEDS_ON_LOAD@"], "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "loaded_by": "@WATCHED_NAME@", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
# A user's LD_PRELOAD (set by env, not for the tracer) runs its initializer
# before main; nothing switches it back.
add_trace_case(library_the_user_preloads TEXT [=[{
  "arguments": ["env", "LD_PRELOAD=@ON_LOAD@", "@WATCHED@", "print"], "status": 3,
  "changes": [{"process": "@WATCHED_NAME@", "thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on",
               "when": "start-up", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true,
               "lasts_to_exit": true}]}]=])
add_trace_case(library_function_after_dlopen TEXT [=[{
  "arguments": ["@WATCHED@", "dlopen_call", "@CALLABLE@"], "status": 0,
  "changes": [{"thread": "main", "object": "@CALLABLE_NAME@", "function": "callable_switch_ftz_on",
               "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true, "backtrace": ["main"]}]}]=])
add_trace_case(library_loaded_after_main_thread_ended TEXT [=[{
  "arguments": ["@WATCHED@", "main_exits_first", "@CALLABLE@"], "status": 0,
  "changes": [{"thread": "worker", "object": "@CALLABLE_NAME@", "function": "callable_switch_ftz_on",
               "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(assembly_without_function_bounds TEXT [=[{
  "arguments": ["@WATCHED@", "asm_without_bounds"], "status": 0,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "asm_switch_on",
               "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
# ... and without its symbols either: decoded from the nearest place the
# program names as an entry. (Stripped as it is linked: llvm-strip, clang's,
# cannot strip every program GNU ld links.)
add_fixture_program(watched_program_stripped watched_program.cpp)
target_link_options(watched_program_stripped PRIVATE -s)
set(STRIPPED $<TARGET_FILE:watched_program_stripped>)
add_trace_case(assembly_without_bounds_or_symbols TEXT [=[{
  "arguments": ["@STRIPPED@", "asm_without_bounds"], "status": 0, "unconfirmed": null,
  "changes": [{"thread": "main", "object": "watched_program_stripped", "on": ["FTZ"], "off": [], "count": 1,
               "watched": true}]}]=])
# What nothing confirms is named, and no change seen is not vouched for:
# --error-exitcode fails.
add_fixture_library(data_among_code_library)
set(DATA_AMONG_CODE $<TARGET_FILE:data_among_code_library>)
add_trace_case(possible_write_nothing_confirms TEXT [=[{
  "arguments": ["--error-exitcode=9", "env", "LD_PRELOAD=@DATA_AMONG_CODE@", "true"], "status": 9,
  "unconfirmed": "libdata_among_code_library.so", "changes": []}]=])
# Code no scan could cover, a JIT's in anonymous memory or a file mapped
# outside the loader, runs unwatched: a change it undoes before the next
# stop is unseen, so no change seen is not vouched for.
add_trace_case(code_in_anonymous_memory TEXT [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "jit_anonymous"], "status": 9,
  "unscanned": "anonymous", "changes": []}]=])
add_trace_case(code_in_file_mapped_outside_loader TEXT [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "mapped_code", "mapped_code.bin"], "status": 9,
  "unscanned": "mapped_code.bin", "changes": []}]=])
# ... and the same code mapped, run and unmapped between two stops, which no
# read of the mappings sees: told by perf, or, where perf is refused, seen
# at the system call that mapped it. Without perf, code the loader maps is
# still scanned before it runs, and nothing else is blamed.
add_fixture_program(without_perf without_perf.cpp)
set(unmapped_cases
    code_mapped_run_and_unmapped [=[["--error-exitcode=9", "@WATCHED@", "jit_unmapped"], "unscanned": "anonymous"]=]
    code_made_executable_run_and_unmapped
        [=[["--error-exitcode=9", "@WATCHED@", "jit_protected_unmapped"], "unscanned": "anonymous"]=]
    file_mapped_run_and_unmapped
        [=[["--error-exitcode=9", "@WATCHED@", "mapped_code_unmapped", "unmapped_code.bin"], "unscanned": "unmapped_code.bin"]=])
while(unmapped_cases)
    list(POP_FRONT unmapped_cases name arguments_and_unscanned)
    add_trace_case(${name} "{\"arguments\": ${arguments_and_unscanned}, \"status\": 9, \"changes\": []}")
    add_trace_case(${name}_without_perf LAUNCHER $<TARGET_FILE:without_perf>
        "{\"arguments\": ${arguments_and_unscanned}, \"status\": 9, \"changes\": []}")
endwhile()
# A file with no writer, its code mapped and unmapped: told and settled. So
# many times between two stops that perf's ring overflows: what was lost
# is not vouched for.
add_trace_case(code_remapped_without_writers [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "remap_code", "$<TARGET_FILE:without_perf>", "100"], "status": 0,
  "mappings_lost": false, "changes": []}]=])
add_trace_case(code_remapped_past_perfs_ring TEXT [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "remap_code", "$<TARGET_FILE:without_perf>", "20000"], "status": 9,
  "mappings_lost": true, "changes": []}]=])
# A library's code the program maps and runs itself, then a dlopen before
# any other stop: only what stands where the loader maps is the loader's.
add_trace_case(own_copy_of_library_code_then_dlopen [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "raw_copy_then_dlopen", "@CALLABLE@", "@ON_LOAD@"], "status": 9,
  "exact": false, "unscanned": "@CALLABLE_NAME@"}]=])
# An audit library's namespace is reported consistent before the program's
# own objects are mapped: start-up is not over then.
add_fixture_library(audit_library)
add_trace_case(ifunc_resolver_at_start_up_under_audit [=[{
  "arguments": ["env", "LD_AUDIT=$<TARGET_FILE:audit_library>", "$<TARGET_FILE:ifunc_startup_program>", "exit", "0"],
  "status": 0,
  "changes": [{"thread": "main", "object": "$<TARGET_FILE_NAME:ifunc_switch_library>", "when": "start-up",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
# A set-user-ID program (as root: it takes effect) loses its perf events at
# its exec: its new code is seen at its system calls instead.
add_trace_case(code_mapped_run_and_unmapped_set_user_id [=[{
  "arguments": ["--error-exitcode=9", "sh", "-c",
                "cp \"$0\" ./set_user_id_$$ && { chown nobody ./set_user_id_$$ 2>/dev/null || { echo 'only root makes a program set-user-ID for another user' >&2; exit 77; }; } && chmod 4755 ./set_user_id_$$ && exec ./set_user_id_$$ jit_unmapped",
                "@WATCHED@"], "status": 9, "skip_status": 77, "unscanned": "anonymous", "changes": []}]=])
# A program its user may not read (execute-only), traced by that user: its
# memory is closed to the tracer, and it is never reported unchanged. The
# user is nobody, who reaches the tracer and the program through copies
# made for the run: the build tree may lie in a folder closed to others.
add_fixture_program(as_nobody as_nobody.cpp)
add_trace_case(program_its_user_may_not_read TEXT LAUNCHER $<TARGET_FILE:as_nobody> [=[{
  "arguments": ["--error-exitcode=9", "sh", "-c",
                "d=$(mktemp -d) && cp \"$0\" \"$d/xo\" && chmod 111 \"$d/xo\" && \"$d/xo\" restore_in_main; s=$?; rm -rf \"$d\"; exit $s",
                "@WATCHED@"], "copies": ["@WATCHED@"],
  "status": 9, "skip_status": 77, "unscanned": "xo", "changes": []}]=])
# Where every system call stops: a file's code unmapped and mapped again
# where it was is scanned afresh, not taken for what was there.
add_trace_case(code_mapped_again_where_it_was_without_perf LAUNCHER $<TARGET_FILE:without_perf> [=[{
  "arguments": ["@WATCHED@", "raw_copy_twice", "@CALLABLE@"], "status": 0,
  "changes": [{"thread": "main", "object": "@CALLABLE_NAME@", "when": "run time", "on": ["FTZ"], "off": [], "count": 1,
               "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(ifunc_resolver_at_start_up_without_perf LAUNCHER $<TARGET_FILE:without_perf> [=[{
  "arguments": ["$<TARGET_FILE:ifunc_startup_program>", "exit", "0"], "status": 0,
  "changes": [{"thread": "main", "object": "$<TARGET_FILE_NAME:ifunc_switch_library>", "when": "start-up",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(library_loaded_three_times_without_perf LAUNCHER $<TARGET_FILE:without_perf> [=[{
  "arguments": ["@WATCHED@", "reload_cycles", "@ON_LOAD@"], "status": 0,
  "changes": [{"thread": "main", "object": "@ON_LOAD_NAME@", "function": "ctor_switch_on", "when": "dlopen",
               "on": ["FTZ", "DAZ"], "off": [], "count": 3, "watched": true},
              {"thread": "main", "object": "@WATCHED_NAME@", "function": "restore_mode", "when": "run time",
               "on": [], "off": ["FTZ", "DAZ"], "count": 3, "watched": true, "lasts_to_exit": true}]}]=])
# A library with no call frame information and no symbol table, whose
# writers no symbol names: found by decoding its code from the start.
add_fixture_library(unbounded_library)
target_compile_options(unbounded_library PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-exceptions)
target_link_options(unbounded_library PRIVATE -s)
add_fixture_program(unbounded_program unbounded_program.cpp)
target_link_libraries(unbounded_program PRIVATE unbounded_library)
set(UNBOUNDED $<TARGET_FILE:unbounded_program>)
add_trace_case(library_without_bounds_or_symbols TEXT [=[{
  "arguments": ["@UNBOUNDED@", "200"], "status": 0, "unconfirmed": null,
  "changes": [{"thread": "main", "object": "libunbounded_library.so", "when": "run time",
               "on": ["FTZ", "DAZ"], "off": [], "count": 200, "watched": true},
              {"thread": "main", "object": "libunbounded_library.so", "when": "run time",
               "on": [], "off": ["FTZ", "DAZ"], "count": 200, "watched": true}]}]=])
# Names a person can read: a C++ writer demangled (its symbol kept), and a
# writer with no name named by the first named frame that called it.
add_fixture_library(nameless_writer_library)
target_link_options(nameless_writer_library PRIVATE -s)
target_link_libraries(nameless_writer_library PRIVATE m)
add_fixture_program(named_writers_program named_writers_program.cpp)
target_include_directories(named_writers_program PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_link_libraries(named_writers_program PRIVATE nameless_writer_library)
set(NAMED_WRITERS $<TARGET_FILE:named_writers_program>)
add_trace_case(cpp_writer_demangled TEXT [=[{
  "arguments": ["@NAMED_WRITERS@", "cpp"], "status": 0,
  "changes": [{"thread": "main", "object": "named_writers_program", "function": "audio::Engine::set_flushing(bool)",
               "symbol": "_ZN5audio6Engine12set_flushingEb", "when": "run time", "on": ["FTZ"], "off": [], "count": 1,
               "watched": true, "backtrace": ["main"], "lasts_to_exit": true}]}]=])
add_trace_case(nameless_writer_named_by_caller TEXT [=[{
  "arguments": ["@NAMED_WRITERS@", "nameless"], "status": 0,
  "changes": [{"thread": "main", "object": "libnameless_writer_library.so", "called_from": "nameless_writer_caller",
               "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true,
               "lasts_to_exit": true}]}]=])
# fesetround, called from code with no name: named by the first named frame
# outside the system's libraries, not that code's address.
add_trace_case(fesetround_from_nameless_code TEXT [=[{
  "arguments": ["@NAMED_WRITERS@", "nameless_fesetround"], "status": 0,
  "changes": [{"thread": "main", "object": "libm.so.6", "function": [@FESETROUND@], "when": "run time",
               "on": ["RC1"], "off": [], "count": 1, "watched": true, "called_from": "nameless_fesetround_caller",
               "lasts_to_exit": true}]}]=])
# A program whose file is deleted as it runs: named through the mapping.
add_trace_case(writer_in_deleted_file_named TEXT [=[{
  "arguments": ["sh", "-c", "cp \"$1\" ./deleted_program_$$ && exec ./deleted_program_$$ deleted", "sh", "@NAMED_WRITERS@"],
  "status": 0, "exact": false,
  "changes": [{"function": "audio::Engine::set_flushing(bool)", "symbol": "_ZN5audio6Engine12set_flushingEb",
               "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
# ... and one run from a memfd, which no name opens either.
add_trace_case(writer_in_memfd_named TEXT [=[{
  "arguments": ["@NAMED_WRITERS@", "memfd"], "status": 0,
  "changes": [{"function": "audio::Engine::set_flushing(bool)", "symbol": "_ZN5audio6Engine12set_flushingEb",
               "when": "run time", "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
# The same unnamed writer, its symbols moved to a separate debug file the
# library names (.gnu_debuglink): named from that file.
if(CMAKE_OBJCOPY)
    add_fixture_library(debuglinked_library SOURCE nameless_writer_library.cpp)
    add_custom_command(TARGET debuglinked_library POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:debuglinked_library>
            $<TARGET_FILE:debuglinked_library>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:debuglinked_library>.debug
            $<TARGET_FILE:debuglinked_library>
        WORKING_DIRECTORY $<TARGET_FILE_DIR:debuglinked_library>)
    add_fixture_program(debuglinked_program named_writers_program.cpp)
    target_include_directories(debuglinked_program PRIVATE ${PROJECT_SOURCE_DIR}/platform)
    target_link_libraries(debuglinked_program PRIVATE debuglinked_library)
    set(DEBUGLINKED $<TARGET_FILE:debuglinked_program>)
    add_trace_case(writer_named_from_separate_debug_file TEXT [=[{
      "arguments": ["@DEBUGLINKED@", "nameless"], "status": 0,
      "changes": [{"thread": "main", "object": "libdebuglinked_library.so",
                   "function": "(anonymous namespace)::switch_flushing_on()",
                   "symbol": "_ZN12_GLOBAL__N_118switch_flushing_onEv", "when": "run time", "on": ["FTZ", "DAZ"],
                   "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
endif()
add_trace_case(dlopen_flag_raising_library TEXT [=[{
  "arguments": ["@WATCHED@", "dlopen_in_thread", "@FLAG@"], "status": 0, "changes": []}]=])
add_trace_case(fesetround_in_libm TEXT [=[{
  "arguments": ["@WATCHED@", "fesetround"], "status": 0,
  "changes": [{"thread": "main", "object": "libm.so.6", "function": [@FESETROUND@], "when": "run time",
               "on": ["RC1"], "off": [], "count": 1, "watched": true, "backtrace": ["round_upward", "main"],
               "called_from": "round_upward", "lasts_to_exit": true}]}]=])

# Programs the loader does not prepare: static, 32-bit.
add_trace_case(static_program TEXT [=[{
  "arguments": ["@STATIC@", "switch", "3"], "status": 3,
  "changes": [{"thread": "main", "object": "@STATIC_NAME@", "function": "program_switch_on", "when": "run time",
               "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
# The C library's writer linked into the program: named with its caller.
add_trace_case(static_program_fesetround TEXT [=[{
  "arguments": ["@STATIC@", "round", "0"], "status": 0,
  "changes": [{"thread": "main", "object": "@STATIC_NAME@", "function": [@FESETROUND@], "when": "run time",
               "on": ["RC1"], "off": [], "count": 1, "watched": true, "called_from": "round_upward()",
               "lasts_to_exit": true}]}]=])
# Stripped: no symbol names main or the C library's start; the moment is
# still told, from what the entry code calls.
add_fixture_program(static_switch_program_stripped switch_program.cpp)
target_link_options(static_switch_program_stripped PRIVATE -static -s)
set(STATIC_STRIPPED $<TARGET_FILE:static_switch_program_stripped>)
add_trace_case(stripped_static_program [=[{
  "arguments": ["@STATIC_STRIPPED@", "switch", "3"], "status": 3,
  "changes": [{"thread": "main", "object": "static_switch_program_stripped", "when": "run time",
               "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
if(NOT i686_skip_reason)
    add_trace_case(stripped_program_for_32_bit_x86 [=[{
      "arguments": ["@i686_STRIPPED@", "switch", "3"], "status": 3,
      "changes": [{"thread": "main", "object": "switch_program_i686_stripped",
                   "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true}]}]=])
    add_trace_case(program_for_32_bit_x86 TEXT [=[{
      "arguments": ["@i686_program@", "switch", "3"], "status": 3,
      "changes": [{"thread": "main", "object": "switch_program_i686", "function": "program_switch_on",
                   "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1, "watched": true,
                   "lasts_to_exit": true}]}]=])
else()
    foreach(case program_for_32_bit_x86 stripped_program_for_32_bit_x86)
        add_test(NAME trace.${case} COMMAND ${CMAKE_COMMAND} -E echo "SKIP: ${i686_skip_reason}")
        set_tests_properties(trace.${case} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
    endforeach()
endif()

# Ways out and on: exec, _Exit, quick_exit, vfork, fork, a shell's children.
add_trace_case(execl_after_a_switch TEXT [=[{
  "arguments": ["@WATCHED@", "execl", "@SWITCH@", "exit", "3"], "status": 3,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
add_trace_case(_Exit_after_a_switch TEXT [=[{
  "arguments": ["@WATCHED@", "_Exit"], "status": 5,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(quick_exit_after_a_switch TEXT [=[{
  "arguments": ["@WATCHED@", "quick_exit"], "status": 6,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(vfork_then_exec TEXT [=[{
  "arguments": ["@WATCHED@", "vfork_exec", "@SWITCH@", "switch", "7"], "status": 7, "processes": 2,
  "changes": [{"process": "@SWITCH_NAME@", "thread": "main", "object": "@SWITCH_NAME@",
               "function": "program_switch_on", "when": "run time", "on": ["FTZ", "DAZ"], "off": [], "count": 1,
               "watched": true, "lasts_to_exit": true}]}]=])
# The child inherits FTZ and writes nothing: no change of its own.
add_trace_case(forked_child_inherits TEXT [=[{
  "arguments": ["@WATCHED@", "fork_inherit"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
add_trace_case(shell_runs_children TEXT [=[{
  "arguments": ["sh", "-c", "'@STARTUP@' print; '@STATIC@' switch 0; exit 4"], "status": 4, "processes": 3,
  "changes": [{"process": "$<TARGET_FILE_NAME:startup_switch_program>", "thread": "main",
               "object": "@SWITCH_LIBRARY_NAME@", "when": "start-up", "on": ["FTZ", "DAZ"], "off": []},
              {"process": "@STATIC_NAME@", "thread": "main", "object": "@STATIC_NAME@",
               "function": "program_switch_on", "when": "run time", "on": ["FTZ", "DAZ"], "off": []}]}]=])
# The grandchild switches, then outlives the command by two seconds.
add_trace_case(daemon_outlives_the_command TEXT [=[{
  "arguments": ["@WATCHED@", "daemon"], "status": 4, "still_running": true,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "daemon_switch_on", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 1, "watched": true}]}]=])
# The command ends while a process it left is in vfork: that process
# cannot stop before its child execs, and is let go of after it.
# A process the command leaves that ends just after it (as Python's resource
# tracker does) is watched to its end, not let go of.
add_trace_case(process_left_behind_ends_soon TEXT [=[{
  "arguments": ["@WATCHED@", "leave_briefly"], "status": 0, "processes": 2, "still_running": false, "all_read": true,
  "changes": []}]=])
add_trace_case(vfork_under_way_when_let_go [=[{
  "arguments": ["@WATCHED@", "vfork_left_running", "@SWITCH@"], "status": 0, "still_running": true, "changes": []}]=])

# Changes no watched write explains; repeats.
add_trace_case(signal_handler_edits_saved_mode TEXT [=[{
  "arguments": ["@WATCHED@", "signal_handler"], "status": 0,
  "changes": [{"thread": "main", "on": ["FTZ", "DAZ"], "off": [], "watched": false, "lasts_to_exit": true}]}]=])
# ... seen before an exec resets the register.
add_trace_case(signal_handler_then_exec TEXT [=[{
  "arguments": ["@WATCHED@", "signal_then_exec", "@WATCHED@"], "status": 3, "processes": 2,
  "changes": [{"thread": "main", "on": ["FTZ", "DAZ"], "off": [], "watched": false, "lasts_to_exit": true}]}]=])
# ... seen before the next watched write, which starts from it.
add_trace_case(signal_handler_then_restore TEXT [=[{
  "arguments": ["@WATCHED@", "signal_then_restore"], "status": 0,
  "changes": [{"thread": "main", "on": ["FTZ", "DAZ"], "off": [], "watched": false},
              {"thread": "main", "object": "@WATCHED_NAME@", "function": "restore_mode", "when": "run time",
               "on": [], "off": ["FTZ", "DAZ"], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
# ... set by FXRSTOR and put back once a thread or a child has started with
# it: seen where the creator stood as it created it.
add_trace_case(fxrstor_mode_before_a_thread TEXT [=[{
  "arguments": ["@WATCHED@", "fxrstor_thread"], "status": 0,
  "changes": [{"thread": "main", "object": "libc.so.6", "when": "run time", "on": ["FTZ", "DAZ"], "off": [],
               "count": 1, "watched": false},
              {"thread": "main", "on": [], "off": ["FTZ", "DAZ"], "count": 1, "watched": false}]}]=])
add_trace_case(fxrstor_mode_before_a_fork TEXT [=[{
  "arguments": ["@WATCHED@", "fxrstor_fork"], "status": 0, "processes": 2,
  "changes": [{"thread": "main", "object": "libc.so.6", "when": "run time", "on": ["FTZ", "DAZ"], "off": [],
               "count": 1, "watched": false, "backtrace": ["main"]},
              {"thread": "main", "on": [], "off": ["FTZ", "DAZ"], "count": 1, "watched": false}]}]=])
# A child that asks not to be traced (CLONE_UNTRACED) is traced all the
# same: it runs the same breakpoints, and its switch is seen.
foreach(call clone clone3)
    add_trace_case(${call}_untraced_child TEXT [=[{
      "arguments": ["@WATCHED@", "@call@_untraced"], "status": 0, "processes": 2,
      "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "switch_ftz_on", "when": "run time",
                   "on": ["FTZ"], "off": [], "count": 1, "watched": true, "lasts_to_exit": true}]}]=])
endforeach()
# A write the processor refuses faults as without the tracer, and changes nothing.
add_trace_case(reserved_bit_faults TEXT [=[{
  "arguments": ["@WATCHED@", "reserved_bits"], "status": 139, "changes": []}]=])
add_trace_case(many_switches_at_one_site TEXT [=[{
  "arguments": ["@WATCHED@", "many_switches"], "status": 0,
  "changes": [{"thread": "main", "object": "@WATCHED_NAME@", "function": "write_mode_word", "when": "run time",
               "on": ["FTZ"], "off": [], "count": 50000, "watched": true, "backtrace": ["alternate_ftz", "main"]},
              {"thread": "main", "object": "@WATCHED_NAME@", "function": "write_mode_word", "when": "run time",
               "on": [], "off": ["FTZ"], "count": 50000, "watched": true, "backtrace": ["alternate_ftz", "main"],
               "lasts_to_exit": true}]}]=])

# Exit status.
add_trace_case(error_exitcode_on_change [=[{
  "arguments": ["--error-exitcode=9", "@STARTUP@", "print"], "status": 9,
  "changes": [{"object": "@SWITCH_LIBRARY_NAME@", "when": "start-up", "on": ["FTZ", "DAZ"], "off": []}]}]=])
add_trace_case(error_exitcode_on_change_in_a_thread [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "worker_thread"], "status": 9,
  "changes": [{"thread": "worker", "function": "worker_switch_on", "on": ["FTZ", "DAZ"], "off": []}]}]=])
add_trace_case(error_exitcode_without_change [=[{
  "arguments": ["--error-exitcode=9", "@WATCHED@", "print"], "status": 3, "changes": []}]=])
add_trace_case(command_killed_by_signal [=[{"arguments": ["sh", "-c", "kill -TERM $$"], "status": 143, "changes": []}]=])
add_trace_case(command_not_found [=[{"arguments": ["no_such_command_flush_trace_knows"], "status": 127, "report": false}]=])
add_trace_case(command_not_executable [=[{"arguments": ["@fixtures@/watched_program.cpp"], "status": 126, "report": false}]=])

# The command's view: its output, status and environment as without the tracer.
foreach(case print_output environment)
    if(case STREQUAL "print_output")
        set(command "${WATCHED}|print")
    else()
        set(command "env")
    endif()
    add_test(NAME trace.${case}_as_without_tracer
        COMMAND ${CMAKE_COMMAND} -DTRACER=$<TARGET_FILE:flush_trace> "-DCOMMAND=${command}"
            -DWORK_DIR=${trace_work_dir} -P ${CMAKE_CURRENT_SOURCE_DIR}/compare_traced_output.cmake)
endforeach()
