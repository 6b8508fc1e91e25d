# One row of the arm64 guest's run, as a test of its own: the row's result
# played back from the console log (replay_row.sh stands in for the
# emulator) and checked by CHECK, a test script that runs a program under
# EMULATOR (run_program.cmake, say), or, without one, by its exit status
# alone. A guest leg that was skipped skips its rows with the same reason.
#   WORK    the guest's folder (boot.sh's)
#   ROW     the row's name
#   REPLAY  replay_row.sh
#   CHECK   optional; the script's own variables are passed on the command line
cmake_minimum_required(VERSION 3.25)
if(EXISTS "${WORK}/skipped")
    file(READ "${WORK}/skipped" reason)
    string(STRIP "${reason}" reason)
    message(FATAL_ERROR "SKIP: ${reason}")
endif()
set(EMULATOR ${REPLAY} "${WORK}/console.log" ${ROW})
if(CHECK)
    include(${CHECK})
else()
    execute_process(COMMAND ${EMULATOR} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "row ${ROW} failed in the guest: exit status ${status}")
    endif()
endif()
