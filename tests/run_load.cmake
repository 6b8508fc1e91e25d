# Runs flush_trace --load once and checks its exit status, its JSON report
# and what the loaded library printed.
#
#   TRACER     flush_trace
#   EMULATOR   what to run it under (a list; may be empty)
#   LIBRARIES  the libraries to load (a list), the first one checked
#   STATUS     the exit status expected
#   OBJECT     the file name (no folder) of the object the first library's
#              change must name, or "none" for no change
#   FUNCTION   the function that change must name (optional: else any)
#   DIRECTORY  the working folder to run it in (optional)
#   ON         the bits that change switched on (a list)
#   REASON     a pattern the first library's untraced reason must match
#              (optional: else it must be traced)
#   PRINTED    a line the library prints, expected once on standard error
#              and never on standard output (optional)
#   WORK_DIR   a scratch folder
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/skip_where_unrunnable.cmake)

file(MAKE_DIRECTORY "${WORK_DIR}")
string(RANDOM LENGTH 10 token)
set(report "${WORK_DIR}/report_${token}.json")
set(out_file "${WORK_DIR}/out_${token}.txt")
set(err_file "${WORK_DIR}/err_${token}.txt")
# Files, not pipes: a helper a library starts may keep them open after
# flush_trace has ended, and this run must not wait for it.
# Else the test's own folder, where Windows finds a library's dependencies.
set(working_directory "")
if(DIRECTORY)
    set(working_directory WORKING_DIRECTORY "${DIRECTORY}")
endif()
execute_process(COMMAND ${EMULATOR} "${TRACER}" --json -o "${report}" --load ${LIBRARIES}
    ${working_directory}
    OUTPUT_FILE "${out_file}" ERROR_FILE "${err_file}" RESULT_VARIABLE status)
file(READ "${out_file}" out)
file(READ "${err_file}" err)
file(REMOVE "${out_file}" "${err_file}")

list(GET LIBRARIES 0 library)
set(failures "")
if(NOT status STREQUAL STATUS)
    string(APPEND failures "exit status: expected ${STATUS}, got '${status}'\n")
endif()
if(NOT EXISTS "${report}")
    message(FATAL_ERROR "flush_trace --load ${LIBRARIES}: no report (status ${status}):\n${out}\n${err}")
endif()
file(READ "${report}" json)
file(REMOVE "${report}")
string(JSON command ERROR_VARIABLE json_error GET "${json}" processes 0 command)
if(json_error)
    message(FATAL_ERROR "flush_trace --load ${LIBRARIES}: the report is not the JSON expected (${json_error}):\n${json}")
endif()
if(NOT command STREQUAL library)
    string(APPEND failures "command: expected the library as given, ${library}, got ${command}\n")
endif()

string(JSON traced GET "${json}" processes 0 traced)
string(JSON change_count LENGTH "${json}" processes 0 changes)
if(REASON)
    string(JSON reason GET "${json}" processes 0 reason)
    if(traced OR NOT reason MATCHES "${REASON}")
        string(APPEND failures "expected it untraced for '${REASON}', got traced ${traced}, reason '${reason}'\n")
    endif()
    # The cause goes where the user looks, though the report went to a file.
    if(NOT err MATCHES "flush_trace: [^\n]+: cannot load: ")
        string(APPEND failures "expected the cause on standard error, got:\n${err}\n")
    endif()
elseif(NOT traced)
    string(APPEND failures "expected it traced, got untraced\n")
endif()

if(OBJECT STREQUAL "none")
    if(change_count GREATER 0)
        string(JSON object GET "${json}" processes 0 changes 0 object)
        string(APPEND failures "expected no change, got one by ${object}\n")
    endif()
elseif(NOT change_count EQUAL 1)
    string(APPEND failures "expected one change, got ${change_count}\n")
else()
    string(JSON object GET "${json}" processes 0 changes 0 object)
    string(JSON loaded_by GET "${json}" processes 0 changes 0 loaded_by)
    string(JSON when GET "${json}" processes 0 changes 0 when)
    string(JSON on_count LENGTH "${json}" processes 0 changes 0 on)
    set(on "")
    if(on_count GREATER 0)
        math(EXPR last "${on_count} - 1")
        foreach(i RANGE ${last})
            string(JSON bit GET "${json}" processes 0 changes 0 on ${i})
            list(APPEND on ${bit})
        endforeach()
    endif()
    string(REPLACE "\\" "/" object_path "${object}") # a Windows path, from Wine
    cmake_path(GET object_path FILENAME object_name)
    if(NOT object_name STREQUAL OBJECT)
        string(APPEND failures "object: expected ${OBJECT}, got ${object}\n")
    endif()
    # Named as a traced process names it: by its absolute path, and loaded
    # by no object (flush_trace loaded it).
    if(NOT object_path MATCHES "^(/|[A-Za-z]:/)")
        string(APPEND failures "object: expected an absolute path, got ${object}\n")
    endif()
    string(JSON loaded_by_type TYPE "${json}" processes 0 changes 0 loaded_by)
    if(NOT loaded_by_type STREQUAL "NULL")
        string(APPEND failures "loaded_by: expected null, got ${loaded_by}\n")
    endif()
    string(JSON function GET "${json}" processes 0 changes 0 function)
    if(FUNCTION AND NOT function STREQUAL FUNCTION)
        string(APPEND failures "function: expected ${FUNCTION}, got ${function}\n")
    endif()
    if(NOT when STREQUAL "dlopen")
        string(APPEND failures "when: expected dlopen, got ${when}\n")
    endif()
    if(NOT on STREQUAL ON)
        string(APPEND failures "bits switched on: expected '${ON}', got '${on}'\n")
    endif()
endif()

# A library's own output: once, on standard error, never in standard output.
if(PRINTED)
    string(REPLACE "${PRINTED}" "" err_without "${err}")
    string(LENGTH "${err}" err_length)
    string(LENGTH "${err_without}" without_length)
    string(LENGTH "${PRINTED}" printed_length)
    math(EXPR times "(${err_length} - ${without_length}) / ${printed_length}")
    if(NOT times EQUAL 1)
        string(APPEND failures "expected '${PRINTED}' once on standard error, got it ${times} times:\n${err}\n")
    endif()
    string(FIND "${out}" "${PRINTED}" on_stdout)
    if(NOT on_stdout EQUAL -1)
        string(APPEND failures "expected '${PRINTED}' nowhere on standard output, got:\n${out}\n")
    endif()
endif()

if(failures)
    message(FATAL_ERROR "flush_trace --load ${LIBRARIES}:\n${failures}report: ${json}\nstandard error:\n${err}")
endif()
