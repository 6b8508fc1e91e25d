# Whether this machine runs 32-bit x86 programs natively, found out by running
# one: some kernels refuse them ("Exec format error") though the i386 loader
# and libraries are installed, so the files that exist tell nothing.
#
#   flush_check_x86_32_runs(<result_var> <reason_var> COMPILER <compiler> [STATIC])
#   flush_check_x86_32_runs(<result_var> <reason_var> PROGRAM <program> [ARGS...])
#
# COMPILER builds a small C++ program with that 32-bit x86 compiler (a static
# one with STATIC; else dynamic, so that the machine's i386 C and C++
# libraries must be there too) and runs it; PROGRAM runs a 32-bit x86 program
# the machine has (Wine's 32-bit loader, say). <result_var> is then ON or
# OFF, and <reason_var> says why not. Each configure asks again (the kernel
# or the packages may have changed since), once. FLUSH_CHECK_X86_32_UNAVAILABLE
# declares them unavailable without a look: the way to try, on a machine that
# runs them, what one that cannot does.
set(FLUSH_CHECK_X86_32_UNAVAILABLE OFF CACHE BOOL
    "Take this machine for one that runs no 32-bit x86 program, whether it does or not")

# Runs a program as a shell would, with its status and what went wrong. Not
# with execute_process alone: the C library's execvp hands a file the kernel
# refuses to /bin/sh, which then fails on it as a script.
function(run_here status_var error_var)
    execute_process(COMMAND bash -c [[exec "$0" "$@"]] ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error
        TIMEOUT 60)
    # bash: "FILE: line 1: FILE: cannot execute binary file: Exec format error"
    string(REGEX MATCH "cannot execute[^\n]*" error "${error}")
    if(error STREQUAL "")
        set(error "status ${status}")
    endif()
    set(${status_var} "${status}" PARENT_SCOPE)
    set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

function(flush_check_x86_32_runs result_var reason_var)
    cmake_parse_arguments(PARSE_ARGV 2 arg "STATIC" "COMPILER" "PROGRAM")
    # A check's build (try_compile) runs nothing: no need to ask there.
    get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
    if(in_try_compile)
        set(${result_var} ON PARENT_SCOPE)
        set(${reason_var} "" PARENT_SCOPE)
        return()
    endif()
    if(FLUSH_CHECK_X86_32_UNAVAILABLE)
        set(${result_var} OFF PARENT_SCOPE)
        set(${reason_var} "32-bit x86 programs are declared unavailable here (FLUSH_CHECK_X86_32_UNAVAILABLE)" PARENT_SCOPE)
        return()
    endif()
    if(arg_COMPILER)
        get_filename_component(key "${arg_COMPILER}" NAME)
        if(arg_STATIC)
            string(APPEND key "_static")
        endif()
    else()
        list(GET arg_PROGRAM 0 key)
        get_filename_component(key "${key}" NAME)
    endif()
    # Asked once a configure: the toolchain file is read more than once.
    string(MAKE_C_IDENTIFIER "FLUSH_CHECK_X86_32_RUNS_${key}" answer)
    get_property(asked GLOBAL PROPERTY ${answer} SET)
    if(NOT asked)
        set(runs OFF)
        if(arg_COMPILER)
            set(work "${CMAKE_BINARY_DIR}/x86_32_probe")
            file(MAKE_DIRECTORY "${work}")
            # A status no shell gives a binary it ran as a script.
            file(WRITE "${work}/probe.cpp" "#include <string>\nint main(int argc, char**) { return std::string(41 + argc, 'x').size(); }\n")
            set(link_options "")
            if(arg_STATIC)
                set(link_options -static)
            endif()
            execute_process(COMMAND "${arg_COMPILER}" ${link_options} "${work}/probe.cpp" -o "${work}/${key}"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
            if(status EQUAL 0)
                run_here(status error "${work}/${key}")
                if(status EQUAL 42)
                    set(runs ON)
                else()
                    set(reason "a 32-bit x86 program built here does not run (${error})")
                endif()
            else()
                set(reason "${arg_COMPILER} cannot build a 32-bit x86 program")
            endif()
        else()
            run_here(status error ${arg_PROGRAM})
            if(status EQUAL 0)
                set(runs ON)
            else()
                list(GET arg_PROGRAM 0 program)
                set(reason "the 32-bit x86 program ${program} does not run (${error})")
            endif()
        endif()
        set_property(GLOBAL PROPERTY ${answer} ${runs})
        set_property(GLOBAL PROPERTY ${answer}_REASON "${reason}")
    endif()
    get_property(runs GLOBAL PROPERTY ${answer})
    get_property(reason GLOBAL PROPERTY ${answer}_REASON)
    set(${result_var} ${runs} PARENT_SCOPE)
    set(${reason_var} "${reason}" PARENT_SCOPE)
endfunction()
