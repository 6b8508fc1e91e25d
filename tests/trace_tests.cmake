# flush_trace: fixtures built here, then a table of cases, each checking the
# object named (or none), the bits, the moment and the exit status.
set(fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)

function(add_fixture_library name)
    add_library(${name} SHARED ${fixtures}/${name}.cpp)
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
    set(ftz_bit FZ)
else()
    set(flushing_bits "FTZ;DAZ")
    set(ftz_bit FTZ)
endif()

set(trace_work_dir ${CMAKE_CURRENT_BINARY_DIR}/trace_work)

# What flush_trace loads: the C library and the loader, and where it
# watches commands, elfutils' and Zydis's libraries; no C++ run time.
if(CMAKE_OBJDUMP AND NOT FLUSH_CHECK_SANITIZE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(allowed "libc.so.6;LOADER")
    if(FLUSH_TRACE_WATCHES)
        list(APPEND allowed libdw.so.1 libelf.so.1 libZydis.so.4.0)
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

# One case: NAME, the expected STATUS, OBJECT, ON, WHEN, LOADED_BY, UNTRACED,
# then ARGUMENTS for flush_trace (the one built here, or TRACER).
function(add_trace_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TRACER;STATUS;OBJECT;WHEN;LOADED_BY;UNTRACED" "ON;ARGUMENTS")
    if(NOT arg_TRACER)
        set(arg_TRACER $<TARGET_FILE:flush_trace>)
    endif()
    add_test(NAME trace.${name}
        COMMAND ${CMAKE_COMMAND}
            -DTRACER=${arg_TRACER}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            "-DARGUMENTS=${arg_ARGUMENTS}"
            -DSTATUS=${arg_STATUS}
            -DOBJECT=${arg_OBJECT}
            "-DON=${arg_ON}"
            "-DWHEN=${arg_WHEN}"
            -DLOADED_BY=${arg_LOADED_BY}
            "-DUNTRACED=${arg_UNTRACED}"
            -DWORK_DIR=${trace_work_dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_trace.cmake)
    set_tests_properties(trace.${name} PROPERTIES FIXTURES_REQUIRED emulator)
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

if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
endif()

# A library that switches nothing itself but needs the switching one: the
# dependency is to blame.
add_library(needs_switch_library SHARED ${fixtures}/needs_switch_library.cpp)
target_link_libraries(needs_switch_library PRIVATE switch_library flush_check_warnings)
add_trace_test(load_blames_the_dependency STATUS 0 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
    WHEN dlopen LOADED_BY $<TARGET_FILE_NAME:needs_switch_library>
    ARGUMENTS --load $<TARGET_FILE:needs_switch_library>)

# Running commands: natively only (under qemu-user a program cannot start
# another foreign one).
if(CMAKE_CROSSCOMPILING_EMULATOR OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

find_package(Threads REQUIRED)
add_executable(trace_program ${fixtures}/trace_program.cpp)
target_include_directories(trace_program PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_link_libraries(trace_program PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
# The same program, needing the switching library at start-up.
add_executable(startup_switch_program ${fixtures}/trace_program.cpp)
target_include_directories(startup_switch_program PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_link_libraries(startup_switch_program PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
target_link_options(startup_switch_program PRIVATE LINKER:--no-as-needed) # needed though no symbol is used
target_link_libraries(startup_switch_program PRIVATE switch_library)
# ... and linked statically: the loader ignores LD_PRELOAD.
add_executable(static_program ${fixtures}/trace_program.cpp)
target_include_directories(static_program PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_link_libraries(static_program PRIVATE flush_check_warnings ${CMAKE_DL_LIBS} Threads::Threads)
target_link_options(static_program PRIVATE -static)
target_compile_definitions(static_program PRIVATE TRACE_PROGRAM_STATIC)

set(program $<TARGET_FILE:trace_program>)
set(startup $<TARGET_FILE:startup_switch_program>)
add_trace_test(no_change STATUS 3 OBJECT none ARGUMENTS -- ${program} print)
add_trace_test(switch_at_start_up STATUS 3 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
    WHEN start-up LOADED_BY startup_switch_program ARGUMENTS ${startup} print)
add_trace_test(switch_in_main STATUS 0 OBJECT nobody ON ${ftz_bit} WHEN "run time"
    ARGUMENTS ${program} switch_in_main)
add_trace_test(dlopen_in_second_thread STATUS 0 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
    WHEN dlopen LOADED_BY $<TARGET_FILE_NAME:needs_switch_library>
    ARGUMENTS ${program} dlopen_in_thread $<TARGET_FILE:needs_switch_library>)
add_trace_test(dlopen_flag_raising_library STATUS 0 OBJECT none
    ARGUMENTS ${program} dlopen_in_thread $<TARGET_FILE:flag_library>)
add_trace_test(static_program_not_traced STATUS 3 OBJECT none UNTRACED "statically linked"
    ARGUMENTS $<TARGET_FILE:static_program> print)
if(NOT CMAKE_CROSSCOMPILING)
    add_trace_test(shell_runs_a_child STATUS 4 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
        WHEN start-up ARGUMENTS sh -c "'${startup}' print; '$<TARGET_FILE:static_program>' print; exit 4"
        UNTRACED "statically linked")
else()
    # Built for 32-bit x86 and run natively on 64-bit: this machine's shell
    # is of another word size, runs without the preload library, and the
    # loader prints no warning for it.
    add_trace_test(shell_of_another_word_size STATUS 4 OBJECT none UNTRACED "another processor or word size"
        ARGUMENTS sh -c "exit 4")
endif()
add_trace_test(error_exitcode_on_change STATUS 9 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits}
    WHEN start-up ARGUMENTS --error-exitcode=9 ${startup} print)
add_trace_test(error_exitcode_without_change STATUS 3 OBJECT none ARGUMENTS --error-exitcode=9 ${program} print)
add_trace_test(command_killed_by_signal STATUS 143 OBJECT none ARGUMENTS sh -c "kill -TERM $$")
add_trace_test(command_not_found STATUS 127 OBJECT unreported ARGUMENTS no_such_command_flush_trace_knows)
add_trace_test(command_not_executable STATUS 126 OBJECT unreported ARGUMENTS ${fixtures}/trace_program.cpp)

set(compared_cases print_output)
# printenv must be this machine's; and a tracer built with AddressSanitizer
# refuses to start under an LD_PRELOAD that comes before its run time.

foreach(case IN LISTS compared_cases)
    if(case STREQUAL "print_output")
        set(options "-DCOMMAND=${program}|print")
    else()
        set(options "-DCOMMAND=printenv|LD_PRELOAD" -DKEEPS_PRELOAD=ON "-DPRELOAD=$<TARGET_FILE:flag_library>")
    endif()
    add_test(NAME trace.${case}_as_without_tracer
        COMMAND ${CMAKE_COMMAND} -DTRACER=$<TARGET_FILE:flush_trace> ${options}
            -DWORK_DIR=${trace_work_dir} -P ${CMAKE_CURRENT_SOURCE_DIR}/compare_traced_output.cmake)
endforeach()
