# Included first by each script that runs the target's programs: where this
# machine cannot run them at all, the emulator is a stand-in
# (cmake/cannot_run.sh REASON), and the test stops here with that reason,
# which CTest takes for a skip ("SKIP:"), not a failure.
if(EMULATOR MATCHES "cannot_run\\.sh;([^;]*)")
    message(FATAL_ERROR "SKIP: ${CMAKE_MATCH_1}")
endif()
