# The arm64 leg that boots a real kernel: qemu-user has no ptrace of its
# guests, so what needs one (ptrace, the kernel's keeping of FPCR) runs under
# qemu-system-aarch64 on Debian's arm64 kernel. One boot (guest.boot, the
# fixture) runs every row; each row is then a test of its own (guest.ROW),
# read back from the console log. Where the emulator, the kernel
# or busybox (cmake/fetch_guest.sh fetches both) is missing, the leg skips, saying
# why.
enable_language(C)
find_program(FLUSH_CHECK_QEMU_SYSTEM qemu-system-aarch64)
if(DEFINED ENV{XDG_CACHE_HOME} AND "$ENV{XDG_CACHE_HOME}" MATCHES "^/")
    set(guest_cache "$ENV{XDG_CACHE_HOME}")
else()
    set(guest_cache "$ENV{HOME}/.cache")
endif()
set(FLUSH_CHECK_GUEST_KERNEL "${guest_cache}/flush_check/linux-arm64/vmlinuz" CACHE FILEPATH
    "Debian's arm64 kernel for the guest leg (cmake/fetch_guest.sh puts it there)")
set(FLUSH_CHECK_GUEST_BUSYBOX "${guest_cache}/flush_check/linux-arm64/busybox" CACHE FILEPATH
    "A static AArch64 busybox (Debian's busybox-static:arm64; cmake/fetch_guest.sh puts it there)")

# The cross C library, for the rows' dynamic programs.
if(CROSS_TRIPLET)
    set(guest_libraries /usr/${CROSS_TRIPLET}/lib)
else()
    set(guest_libraries /lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(guest_work ${CMAKE_CURRENT_BINARY_DIR}/guest)
set(guest_rows "")
set(guest_files "")

# add_guest_row(NAME COMMAND "shell command" [FILES file...] [REPLAY script] [CHECK script.cmake [-DVAR=value...]])
# Runs the command in the guest (by sh -c, in /tmp, with FILES in /opt on
# the PATH) and makes test guest.NAME of it: CHECK, a script of this folder,
# checks the row's output as it checks a program run under an emulator; with
# no CHECK, the row passes on exit status 0. REPLAY plays the row back in
# replay_row.sh's place (replay_report.sh, for flush_trace's rows).
function(add_guest_row name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMMAND;REPLAY" "FILES;CHECK")
    if(NOT arg_REPLAY)
        set(arg_REPLAY ${CMAKE_CURRENT_SOURCE_DIR}/guest/replay_row.sh)
    endif()
    set(guest_rows "${guest_rows}${name}\t${arg_COMMAND}\n" PARENT_SCOPE)
    set(guest_files ${guest_files} ${arg_FILES} PARENT_SCOPE)
    set(check "")
    if(arg_CHECK)
        list(POP_FRONT arg_CHECK script)
        set(check -DCHECK=${CMAKE_CURRENT_SOURCE_DIR}/${script} -DPROGRAM=${name} ${arg_CHECK})
    endif()
    add_test(NAME guest.${name}
        COMMAND ${CMAKE_COMMAND} -DWORK=${guest_work} -DROW=${name}
            -DREPLAY=${arg_REPLAY} ${check}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/guest/row.cmake)
    set_tests_properties(guest.${name} PROPERTIES FIXTURES_REQUIRED guest_boot SKIP_REGULAR_EXPRESSION "SKIP:")
endfunction()

# Static, so that each proves its point before any loader runs.
foreach(program fpcr_fz ptrace_fpcr)
    add_executable(guest_${program} guest/${program}.c)
    target_link_libraries(guest_${program} PRIVATE flush_check_settings)
    target_link_options(guest_${program} PRIVATE -static)
endforeach()

# The rows, one line each.
add_guest_row(flush_check_report COMMAND "flush_check" FILES $<TARGET_FILE:flush_check> CHECK run_program.cmake)
add_guest_row(fpcr_keeps_fz COMMAND "guest_fpcr_fz" FILES $<TARGET_FILE:guest_fpcr_fz>)
add_guest_row(ptrace_reads_fpcr COMMAND "guest_ptrace_fpcr" FILES $<TARGET_FILE:guest_ptrace_fpcr>)

list(REMOVE_DUPLICATES guest_files)
list(JOIN guest_files "\n" guest_files)
file(GENERATE OUTPUT ${guest_work}/rows CONTENT "${guest_rows}")
file(GENERATE OUTPUT ${guest_work}/files CONTENT "${guest_files}\n")
add_test(NAME guest.boot
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/guest/boot.sh ${guest_work} "${FLUSH_CHECK_QEMU_SYSTEM}"
        ${FLUSH_CHECK_GUEST_KERNEL} ${FLUSH_CHECK_GUEST_BUSYBOX} ${guest_libraries}
        ${guest_work}/rows ${guest_work}/files)
set_tests_properties(guest.boot PROPERTIES FIXTURES_SETUP guest_boot SKIP_RETURN_CODE 77 TIMEOUT 200)
