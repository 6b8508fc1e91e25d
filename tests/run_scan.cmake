# Runs flush_scan on one case's paths, as text, with -v, with --json and
# with --error-exitcode=3, and checks each answer; then, where the objects
# can be loaded here, that flush_trace sees the mode change exactly when
# the scan says it does, and in that object.
#
#   SCANNER    flush_scan
#   TRACER     flush_trace (for AGREE)
#   EMULATOR   what to run both under (a list; may be empty)
#   PATHS      what flush_scan is given (a list)
#   ARGUMENTS  instead: the whole command line, for a usage error (only
#              STATUS, STDERR and an empty standard output are checked)
#   OBJECTS    the objects the case is about, as flush_scan names them
#              (a path, "archive!member"); or none where GLOBS gives them
#   GLOBS      patterns whose ELF files are the objects (Debian's files)
#   PACKAGE    the Debian package those files come from: the case skips
#              where it is not installed
#   LINE       a pattern for the rest of each object's line after "NAME: ",
#              or "none" where no object of the case may have a line
#   VERBOSE    patterns for the rest of lines each object must have with -v
#   APART      ON where each writer of an object is in a function of its own,
#              so that no two may be said to be in the same place
#   SWITCHES   ON where --error-exitcode=3 must give 3
#   STATUS     the exit status expected without it (default 0)
#   STDERR     patterns, one for each line expected on standard error after
#              "flush_scan: " (none expected where empty)
#   AGREE      "load": flush_trace --load each of AGREE_FILES (default the
#              OBJECTS); "python": PYTHON imports each of AGREE_FILES
#   AS_NOBODY  ON: run flush_scan as the user nobody (needed where a file
#              made unreadable must stay so: root reads anything)
#   WORK_DIR   a scratch folder
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/skip_where_unrunnable.cmake)

if(PACKAGE)
    execute_process(COMMAND dpkg-query -W -f=\${Status} ${PACKAGE}
        OUTPUT_VARIABLE package_status ERROR_QUIET RESULT_VARIABLE query_status)
    if(NOT query_status EQUAL 0 OR NOT package_status MATCHES "install ok installed")
        message(FATAL_ERROR "SKIP: Debian's ${PACKAGE} is not installed here (apt-get install ${PACKAGE})")
    endif()
endif()

# A usage error: the status, one line on standard error, no report.
if(ARGUMENTS)
    execute_process(COMMAND ${EMULATOR} "${SCANNER}" ${ARGUMENTS}
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    set(expected "flush_scan: ${STDERR}\n")
    if(NOT status STREQUAL STATUS OR NOT out STREQUAL "" OR NOT err MATCHES "^${expected}$")
        message(FATAL_ERROR "flush_scan ${ARGUMENTS}: expected status ${STATUS}, no output and one line "
            "'flush_scan: ${STDERR}'; got status ${status}, output:\n${out}\nstandard error:\n${err}")
    endif()
    return()
endif()

# The objects from the patterns: the ELF files among what they match.
if(GLOBS)
    file(GLOB_RECURSE matched LIST_DIRECTORIES false ${GLOBS})
    foreach(file IN LISTS matched)
        file(READ "${file}" magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
            list(APPEND OBJECTS "${file}")
        endif()
    endforeach()
    if(NOT OBJECTS)
        message(FATAL_ERROR "SKIP: no ELF file matches ${GLOBS} here, though ${PACKAGE} is installed")
    endif()
    if(NOT PATHS)
        set(PATHS ${OBJECTS})
    endif()
endif()
if(NOT DEFINED STATUS OR STATUS STREQUAL "")
    set(STATUS 0)
endif()

set(as_user "")
if(AS_NOBODY)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
        find_program(SETPRIV setpriv)
        if(NOT SETPRIV)
            message(FATAL_ERROR "SKIP: root reads an unreadable file, and there is no setpriv (util-linux) to run as nobody")
        endif()
        set(as_user ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups)
        # nobody must reach the scanner and the files: where the tree it is
        # built in is closed to others (a private clone), they are copied
        # into a folder of their own, and every name the row expects with them.
        execute_process(COMMAND ${as_user} test -x "${SCANNER}" RESULT_VARIABLE closed)
        if(NOT closed STREQUAL "0")
            string(RANDOM LENGTH 10 folder_token)
            set(open_folder "/tmp/flush_scan_as_nobody_${folder_token}")
            file(MAKE_DIRECTORY "${open_folder}")
            file(CHMOD "${open_folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
            file(COPY "${SCANNER}" DESTINATION "${open_folder}" USE_SOURCE_PERMISSIONS)
            get_filename_component(scanner_name "${SCANNER}" NAME)
            set(SCANNER "${open_folder}/${scanner_name}")
            foreach(path IN LISTS PATHS)
                get_filename_component(name "${path}" NAME)
                file(COPY "${path}" DESTINATION "${open_folder}" USE_SOURCE_PERMISSIONS)
                foreach(expected PATHS OBJECTS STDERR LINE VERBOSE)
                    string(REPLACE "${path}" "${open_folder}/${name}" ${expected} "${${expected}}")
                endforeach()
            endforeach()
        endif()
    endif()
endif()

file(MAKE_DIRECTORY "${WORK_DIR}")
string(RANDOM LENGTH 10 token)
set(failures "")
# A cache of its own, empty: the first run judges every object; every later
# run (and flush_trace's, which shares it) reads back what it kept.
set(cache "${WORK_DIR}/cache_${token}")
set(ENV{XDG_CACHE_HOME} "${cache}")

# Runs flush_scan with these options first; sets <prefix>_status, _out, _err.
function(scan prefix)
    set(out_file "${WORK_DIR}/out_${token}_${prefix}")
    set(err_file "${WORK_DIR}/err_${token}_${prefix}")
    execute_process(COMMAND ${on_processors} ${as_user} ${EMULATOR} "${SCANNER}" ${ARGN} -- ${PATHS}
        OUTPUT_FILE "${out_file}" ERROR_FILE "${err_file}" RESULT_VARIABLE status)
    file(READ "${out_file}" out)
    file(READ "${err_file}" err)
    file(REMOVE "${out_file}" "${err_file}")
    set(${prefix}_status "${status}" PARENT_SCOPE)
    set(${prefix}_out "${out}" PARENT_SCOPE)
    set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

function(lines_of out text)
    string(REGEX REPLACE "\n$" "" text "${text}")
    set(lines "")
    if(NOT text STREQUAL "")
        # CMake lists split at ';', which a name may hold.
        string(REPLACE ";" "<semicolon>" text "${text}")
        string(REPLACE "\n" ";" lines "${text}")
    endif()
    set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# A name as a pattern that matches it alone.
function(literal out text)
    string(REGEX REPLACE "([][+.*?()^$|\\\\{}])" "\\\\\\1" text "${text}")
    string(REPLACE ";" "<semicolon>" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The plain report: each object's line, or none, and a last line that adds up.
scan(plain)
if(NOT plain_status STREQUAL STATUS)
    string(APPEND failures "exit status: expected ${STATUS}, got ${plain_status}\n")
endif()
lines_of(lines "${plain_out}")
list(POP_BACK lines summary)
set(summary_pattern "^flush_scan: ([0-9,]+) of ([0-9,]+) objects? switch(es)? the mode at load or import<semicolon> (([0-9,]+) more may \\(a value the code does not show\\)<semicolon> )?([0-9,]+ programs? switch(es)? it for (itself|themselves)<semicolon> )?([0-9,]+) more can write it when called$")
if(NOT summary MATCHES "${summary_pattern}")
    string(APPEND failures "last line: expected the sum, got '${summary}'\n")
else()
    string(REPLACE "," "" switching "${CMAKE_MATCH_1}")
    string(REPLACE "," "" may_switch "0${CMAKE_MATCH_5}")
    math(EXPR named "${switching} + ${may_switch}")
    list(LENGTH lines line_count)
    if(NOT named EQUAL line_count)
        string(APPEND failures "the sum says ${named} objects switch or may, but ${line_count} lines name one\n")
    endif()
endif()
foreach(object IN LISTS OBJECTS)
    literal(name "${object}")
    set(found "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^${name}: ")
            list(APPEND found "${line}")
        endif()
    endforeach()
    list(LENGTH found found_count)
    if(LINE STREQUAL "none")
        if(found_count GREATER 0)
            string(APPEND failures "expected no line for ${object}, got: ${found}\n")
        endif()
    elseif(NOT found_count EQUAL 1)
        string(APPEND failures "expected one line for ${object}, got ${found_count}: ${found}\n")
    elseif(NOT found MATCHES "^${name}: ${LINE}$")
        string(APPEND failures "line for ${object}:\n  expected '${object}: ${LINE}'\n  got      '${found}'\n")
    endif()
endforeach()
if(LINE STREQUAL "none" AND lines)
    string(REPLACE ";" "\n" lines "${lines}")
    string(APPEND failures "expected no line but the sum, got:\n${lines}\n")
endif()

# Standard error: one line for each problem, and only those.
lines_of(err_lines "${plain_err}")
list(LENGTH err_lines err_count)
list(LENGTH STDERR expected_err_count)
if(NOT err_count EQUAL expected_err_count)
    string(APPEND failures "standard error: expected ${expected_err_count} lines, got ${err_count}:\n${plain_err}\n")
endif()
# In the order the paths were given and walked, as the patterns are.
set(index 0)
foreach(pattern IN LISTS STDERR)
    set(line "")
    if(index LESS err_count)
        list(GET err_lines ${index} line)
    endif()
    if(NOT line MATCHES "^flush_scan: ${pattern}$")
        string(APPEND failures "standard error: line ${index} is not 'flush_scan: ${pattern}' in:\n${plain_err}\n")
    endif()
    math(EXPR index "${index} + 1")
endforeach()

# With -v: what each object writes, when it switches at load or not.
if(VERBOSE)
    scan(verbose -v)
    lines_of(lines "${verbose_out}")
    foreach(object IN LISTS OBJECTS)
        literal(name "${object}")
        foreach(pattern IN LISTS VERBOSE)
            set(matched OFF)
            foreach(line IN LISTS lines)
                if(line MATCHES "^${name}: ${pattern}$")
                    set(matched ON)
                endif()
            endforeach()
            if(NOT matched)
                string(APPEND failures "-v: no line '${object}: ${pattern}' in:\n${verbose_out}\n")
            endif()
        endforeach()
    endforeach()
endif()

# The JSON document says of each object what the text says.
scan(json --json)
string(JSON object_count ERROR_VARIABLE json_error LENGTH "${json_out}" objects)
if(json_error)
    string(APPEND failures "--json: not the document expected (${json_error}):\n${json_out}\n")
else()
    foreach(object IN LISTS OBJECTS)
        set(switches OFF) # as string(JSON) gives a false
        if(object_count GREATER 0)
            math(EXPR last "${object_count} - 1")
            foreach(i RANGE ${last})
                string(JSON path GET "${json_out}" objects ${i} path)
                if(path STREQUAL object)
                    string(JSON switches GET "${json_out}" objects ${i} switches_at_load)
                    if(APART)
                        string(JSON writer_count LENGTH "${json_out}" objects ${i} writers)
                        set(places "")
                        math(EXPR last_writer "${writer_count} - 1")
                        foreach(w RANGE ${last_writer})
                            string(JSON where GET "${json_out}" objects ${i} writers ${w} where)
                            list(APPEND places "${where}")
                        endforeach()
                        set(distinct ${places})
                        list(REMOVE_DUPLICATES distinct)
                        list(LENGTH distinct distinct_count)
                        if(writer_count LESS 2 OR NOT distinct_count EQUAL writer_count)
                            string(APPEND failures "--json: ${object}'s writers, each in a function of its own, "
                                "are said to be in: ${places}\n")
                        endif()
                    endif()
                endif()
            endforeach()
        endif()
        if(LINE STREQUAL "none")
            set(expected OFF)
        else()
            set(expected ON)
        endif()
        if(NOT switches STREQUAL expected)
            string(APPEND failures "--json: switches_at_load of ${object} is ${switches}, expected ${expected}\n")
        endif()
    endforeach()
endif()

# --error-exitcode=3 gives 3 exactly where an object switches.
scan(error --error-exitcode=3)
if(SWITCHES)
    set(expected_error_status 3)
else()
    set(expected_error_status ${STATUS})
endif()
if(NOT error_status STREQUAL expected_error_status)
    string(APPEND failures "--error-exitcode=3: exit status ${error_status}, expected ${expected_error_status}\n")
endif()

# The running truth: flush_trace loads (or Python imports) each object and
# sees the mode change exactly where the scan said it switches, in it.
if(AGREE)
    if(NOT AGREE_FILES)
        set(AGREE_FILES ${OBJECTS})
    endif()
    foreach(file IN LISTS AGREE_FILES)
        set(report "${WORK_DIR}/trace_${token}.json")
        # Quoted whole: the Python statements hold ';'.
        if(AGREE STREQUAL "python")
            get_filename_component(directory "${file}" DIRECTORY)
            get_filename_component(file_name "${file}" NAME)
            string(REGEX REPLACE "\\..*" "" module "${file_name}")
            execute_process(COMMAND ${EMULATOR} "${TRACER}" --error-exitcode=4 --json -o "${report}"
                "${PYTHON}" -c "import sys; sys.path.insert(0, '${directory}'); import ${module}"
                OUTPUT_VARIABLE trace_out ERROR_VARIABLE trace_err RESULT_VARIABLE trace_status)
        else()
            execute_process(COMMAND ${EMULATOR} "${TRACER}" --error-exitcode=4 --json -o "${report}" --load "${file}"
                OUTPUT_VARIABLE trace_out ERROR_VARIABLE trace_err RESULT_VARIABLE trace_status)
        endif()
        if(SWITCHES)
            set(expected_trace_status 4)
        else()
            set(expected_trace_status 0)
        endif()
        if(NOT trace_status STREQUAL expected_trace_status)
            string(APPEND failures "flush_trace on ${file}: exit status ${trace_status}, expected ${expected_trace_status}"
                " (--error-exitcode=4; the scan's --error-exitcode=3 gave ${error_status})\n${trace_err}\n")
        endif()
        if(SWITCHES AND EXISTS "${report}")
            file(READ "${report}" trace_json)
            get_filename_component(wanted "${file}" NAME)
            set(objects "")
            string(JSON change_count ERROR_VARIABLE json_error LENGTH "${trace_json}" processes 0 changes)
            if(NOT json_error AND change_count GREATER 0)
                math(EXPR last "${change_count} - 1")
                foreach(c RANGE ${last})
                    string(JSON changed ERROR_VARIABLE no_object GET "${trace_json}" processes 0 changes ${c} object)
                    get_filename_component(changed "${changed}" NAME)
                    list(APPEND objects "${changed}")
                endforeach()
            endif()
            if(NOT wanted IN_LIST objects)
                string(APPEND failures "flush_trace on ${file}: the change is in '${objects}', not in ${wanted}\n")
            endif()
        elseif(SWITCHES)
            string(APPEND failures "flush_trace on ${file}: no report\n")
        endif()
        file(REMOVE "${report}")
    endforeach()
endif()

# The plain report again, every object now read back from the cache, and
# on one processor where the first run had every one: the same, byte for
# byte.
find_program(TASKSET taskset)
if(TASKSET)
    execute_process(COMMAND ${TASKSET} -c 0 true RESULT_VARIABLE pinned OUTPUT_QUIET ERROR_QUIET)
    if(pinned EQUAL 0)
        set(on_processors ${TASKSET} -c 0)
    endif()
endif()
scan(again)
if(NOT again_out STREQUAL plain_out OR NOT again_err STREQUAL plain_err OR NOT again_status STREQUAL plain_status)
    string(APPEND failures "read back from the cache, the report became (status ${again_status}):\n${again_out}"
        "standard error:\n${again_err}\n")
endif()

file(REMOVE_RECURSE "${cache}")
if(open_folder)
    file(REMOVE_RECURSE "${open_folder}")
endif()
if(failures)
    string(REPLACE "<semicolon>" ";" failures "${failures}")
    message(FATAL_ERROR "flush_scan ${PATHS}:\n${failures}report:\n${plain_out}standard error:\n${plain_err}")
endif()
