# What a scan keeps on disk is found again only for the same bytes: a file
# changed in place, an archive made again with a new member of the same
# name, or a member with another's build-id and size, is judged anew, never
# taken for what it held before; the same member in two archives is judged
# once and named in both; and an entry damaged on disk is judged anew.
#
#   SCANNER           flush_scan
#   EMULATOR          what to run it under (a list; may be empty)
#   SWITCHING         a library that switches the mode on at load
#   CALLABLE          one that writes the mode only when called
#   SWITCHING_ONE_ID  the same two, of one build-id
#   CALLABLE_ONE_ID
#   WORK_DIR          a scratch folder
cmake_minimum_required(VERSION 3.25)

string(RANDOM LENGTH 10 token)
set(work "${WORK_DIR}/cache_keys_${token}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/files" "${work}/members")
set(ENV{XDG_CACHE_HOME} "${work}/cache")
set(failures "")

# Puts FROM's bytes into the file TO, keeping TO's inode where it exists.
function(write_over to from)
    execute_process(COMMAND sh -c "cat \"$1\" > \"$2\"" sh "${from}" "${to}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not write ${to}")
    endif()
endfunction()

# A zip ARCHIVE holding FROM as lib.so.
function(zip_of archive from)
    write_over("${work}/members/lib.so" "${from}")
    zip_members("${archive}" lib.so)
endfunction()

# A zip ARCHIVE of the members folder's files named after it.
function(zip_members archive)
    file(REMOVE "${archive}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${archive}" --format=zip ${ARGN}
        WORKING_DIRECTORY "${work}/members" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not make ${archive}")
    endif()
endfunction()

# Scans PATHS (after the step's name); sets `at_load` to the names said to
# switch the mode at load.
function(scan step)
    execute_process(COMMAND ${EMULATOR} "${SCANNER}" ${ARGN}
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT err STREQUAL "")
        string(APPEND failures "${step}: status ${status}, standard error:\n${err}\n")
    endif()
    string(REGEX MATCHALL "[^\n]+: switches [^\n]+ at load[^\n]*" lines "${out}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE ": switches .*" "" name "${line}")
        list(APPEND names "${name}")
    endforeach()
    set(at_load "${names}" PARENT_SCOPE)
    set(failures "${failures}" PARENT_SCOPE)
    set(report "${out}" PARENT_SCOPE)
endfunction()

function(expect step wanted)
    if(NOT at_load STREQUAL wanted)
        string(APPEND failures "${step}: expected '${wanted}' to switch the mode at load, got '${at_load}'; report:\n${report}\n")
        set(failures "${failures}" PARENT_SCOPE)
    endif()
endfunction()

set(file "${work}/files/lib.so")
set(archive "${work}/a.zip")
write_over("${file}" "${SWITCHING}")
zip_of("${archive}" "${SWITCHING}")
scan(first "${file}" "${archive}")
expect(first "${file};${archive}!lib.so")

# The same names, other bytes: the file written over in place, the archive
# made again.
write_over("${file}" "${CALLABLE}")
zip_of("${archive}" "${CALLABLE}")
scan(changed "${file}" "${archive}")
expect(changed "")

# The same member in two archives, then back in the first.
zip_of("${work}/b.zip" "${SWITCHING}")
zip_of("${work}/c.zip" "${SWITCHING}")
scan(twice "${work}/b.zip" "${work}/c.zip")
expect(twice "${work}/b.zip!lib.so;${work}/c.zip!lib.so")
zip_of("${archive}" "${SWITCHING}")
scan(back "${archive}")
expect(back "${archive}!lib.so")

# One build-id, one size, other bytes: the clean one judged first, in the
# same archive.
file(SIZE "${SWITCHING_ONE_ID}" switching_size)
file(SIZE "${CALLABLE_ONE_ID}" callable_size)
set(size ${switching_size})
if(callable_size GREATER size)
    set(size ${callable_size})
endif()
write_over("${work}/members/a_clean.so" "${CALLABLE_ONE_ID}")
write_over("${work}/members/b_switching.so" "${SWITCHING_ONE_ID}")
execute_process(COMMAND truncate -s ${size} "${work}/members/a_clean.so" "${work}/members/b_switching.so"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not pad the members to one size")
endif()
zip_members("${work}/one_id.zip" a_clean.so b_switching.so)
scan(one_id "${work}/one_id.zip")
expect(one_id "${work}/one_id.zip!b_switching.so")

# Every entry damaged: cut short, or its count of writers far past what it
# holds (the sixth line: after the format, whether an object, its problem,
# kind and family).
file(GLOB entries "${work}/cache/flush_check/objects/*.scan")
if(NOT entries)
    string(APPEND failures "nothing was kept in ${work}/cache\n")
endif()
set(cut_short ON)
foreach(entry IN LISTS entries)
    file(READ "${entry}" text)
    if(cut_short)
        string(LENGTH "${text}" length)
        math(EXPR length "${length} / 2")
        string(SUBSTRING "${text}" 0 ${length} text)
    else()
        string(REGEX REPLACE "^([^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n)[0-9]+\n" "\\1999999999999999\n"
            text "${text}")
    endif()
    file(WRITE "${entry}" "${text}")
    if(cut_short)
        set(cut_short OFF)
    else()
        set(cut_short ON)
    endif()
endforeach()
scan(damaged "${archive}" "${work}/one_id.zip" "${work}/b.zip")
expect(damaged "${archive}!lib.so;${work}/one_id.zip!b_switching.so;${work}/b.zip!lib.so")
file(REMOVE_RECURSE "${work}")
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
