# Runs several programs, each checked by its own script (run_program.cmake,
# run_survey.cmake), under one emulator, and fails with what each said.
#
#   PROGRAMS   the executables (a list)
#   SCRIPTS    for each, the script that runs and checks it (a list)
#   EMULATOR   what to run them under (a list; may be empty)
#   LINE_END   LF or CRLF, as for the scripts
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/skip_where_unrunnable.cmake)

set(failures "")
set(skips "")
foreach(program script IN ZIP_LISTS PROGRAMS SCRIPTS)
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=${program}" "-DEMULATOR=${EMULATOR}"
                            "-DLINE_END=${LINE_END}" -P "${script}"
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(status STREQUAL "0")
        message(STATUS "${program} ran under '${EMULATOR}' and reported correctly")
    elseif(out MATCHES "SKIP: ([^\n]*)")
        string(APPEND skips "${program}: ${CMAKE_MATCH_1}\n")
    else()
        string(APPEND failures "${program}, run under '${EMULATOR}':\n${out}\n")
    endif()
endforeach()
# A failure stands whatever else was skipped; a skip is never a pass.
if(failures)
    message(FATAL_ERROR "${failures}")
elseif(skips)
    message(FATAL_ERROR "SKIP: not every program could be checked here:\n${skips}")
endif()
