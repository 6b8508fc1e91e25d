# Runs a command with and without flush_trace (its report to a file) and
# checks that the command's standard output, standard error and exit status
# are the same byte for byte, and that LD_PRELOAD was kept.
#
#   TRACER      flush_trace
#   COMMAND     the command, its words separated by |
#   PRELOAD     with KEEPS_PRELOAD: the LD_PRELOAD to set first
#   KEEPS_PRELOAD  ON: the command prints LD_PRELOAD; traced, it must print
#               PRELOAD, then flush_trace's own library after a colon
#   WORK_DIR    a scratch folder
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${WORK_DIR}")
string(REPLACE "|" ";" COMMAND "${COMMAND}")
if(KEEPS_PRELOAD)
    set(ENV{LD_PRELOAD} "${PRELOAD}")
endif()
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE plain_out ERROR_VARIABLE plain_err RESULT_VARIABLE plain_status)
execute_process(COMMAND "${TRACER}" -o "${WORK_DIR}/report.txt" -- ${COMMAND}
    OUTPUT_VARIABLE traced_out ERROR_VARIABLE traced_err RESULT_VARIABLE traced_status)

set(failures "")
if(KEEPS_PRELOAD)
    string(STRIP "${plain_out}" plain_out)
    string(STRIP "${traced_out}" traced_out)
    if(NOT plain_out STREQUAL PRELOAD)
        string(APPEND failures "without the tracer LD_PRELOAD read '${plain_out}'\n")
    endif()
    if(NOT traced_out MATCHES "^${PRELOAD}:/.*/libflush_trace_preload\\.so$")
        string(APPEND failures "traced, LD_PRELOAD read '${traced_out}': expected '${PRELOAD}' and the preload after it\n")
    endif()
else()
    if(NOT traced_out STREQUAL plain_out)
        string(APPEND failures "standard output differs:\nwithout: ${plain_out}\ntraced:  ${traced_out}\n")
    endif()
    if(NOT traced_err STREQUAL plain_err)
        string(APPEND failures "standard error differs:\nwithout: ${plain_err}\ntraced:  ${traced_err}\n")
    endif()
endif()
if(NOT traced_status STREQUAL plain_status)
    string(APPEND failures "exit status differs: without ${plain_status}, traced ${traced_status}\n")
endif()
if(failures)
    message(FATAL_ERROR "${COMMAND}:\n${failures}")
endif()
