# Runs a command with and without flush_trace (its report to a file) and
# checks that the command's standard output, standard error and exit status
# are the same byte for byte. With `env` as the command, that is its whole
# environment: the tracer adds nothing to it (no LD_PRELOAD).
#
#   TRACER      flush_trace
#   COMMAND     the command, its words separated by |
#   WORK_DIR    a scratch folder
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${WORK_DIR}")
string(REPLACE "|" ";" COMMAND "${COMMAND}")
string(RANDOM LENGTH 10 token)
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE plain_out ERROR_VARIABLE plain_err RESULT_VARIABLE plain_status)
execute_process(COMMAND "${TRACER}" -o "${WORK_DIR}/report_${token}.txt" -- ${COMMAND}
    OUTPUT_VARIABLE traced_out ERROR_VARIABLE traced_err RESULT_VARIABLE traced_status)
file(REMOVE "${WORK_DIR}/report_${token}.txt")

set(failures "")
if(NOT traced_out STREQUAL plain_out)
    string(APPEND failures "standard output differs:\nwithout: ${plain_out}\ntraced:  ${traced_out}\n")
endif()
if(NOT traced_err STREQUAL plain_err)
    string(APPEND failures "standard error differs:\nwithout: ${plain_err}\ntraced:  ${traced_err}\n")
endif()
if(NOT traced_status STREQUAL plain_status)
    string(APPEND failures "exit status differs: without ${plain_status}, traced ${traced_status}\n")
endif()
if(failures)
    message(FATAL_ERROR "${COMMAND}:\n${failures}")
endif()
