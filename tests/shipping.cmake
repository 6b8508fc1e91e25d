# What ships: the installed program, the manual page and, in a build for the
# release archive, the archive itself.

# Installed into a scratch prefix, the program runs from there.
set(install_prefix ${CMAKE_CURRENT_BINARY_DIR}/install_prefix)
add_test(NAME install.into_scratch_prefix
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${install_prefix})
set_tests_properties(install.into_scratch_prefix PROPERTIES FIXTURES_SETUP installed)
add_program_test(install.program_runs
    PROGRAM ${install_prefix}/${CMAKE_INSTALL_BINDIR}/flush_check${CMAKE_EXECUTABLE_SUFFIX})
set_property(TEST install.program_runs APPEND PROPERTY FIXTURES_REQUIRED installed)
add_survey_test(install.survey_runs
    PROGRAM ${install_prefix}/${CMAKE_INSTALL_BINDIR}/flush_survey${CMAKE_EXECUTABLE_SUFFIX})
set_property(TEST install.survey_runs APPEND PROPERTY FIXTURES_REQUIRED installed)
if(TARGET flush_trace)
    # flush_trace, installed or unpacked, runs from there: it traces a command
    # where commands can be traced here, else loads a library.
    if(TARGET startup_switch_program)
        set(trace_where_shipped STATUS 3 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits} WHEN start-up
            ARGUMENTS $<TARGET_FILE:startup_switch_program> print)
    else()
        set(trace_where_shipped STATUS 0 OBJECT $<TARGET_FILE_NAME:switch_library> ON ${flushing_bits} WHEN dlopen
            ARGUMENTS --load $<TARGET_FILE:switch_library>)
    endif()
    add_trace_test(from_the_install_tree TRACER ${install_prefix}/${CMAKE_INSTALL_BINDIR}/flush_trace${CMAKE_EXECUTABLE_SUFFIX}
        ${trace_where_shipped})
    set_property(TEST trace.from_the_install_tree APPEND PROPERTY FIXTURES_REQUIRED installed)
endif()

# The manual page renders without a single warning.
if(NOT WIN32)
    find_program(GROFF groff)
    if(GROFF)
        set(pages flush_check flush_survey flush_trace)
        if(TARGET flush_scan)
            list(APPEND pages flush_scan)
        endif()
        foreach(page IN LISTS pages)
            add_test(NAME doc.${page}_man_page_renders_cleanly
                COMMAND ${GROFF} -man -ww -z ${PROJECT_BINARY_DIR}/doc/${page}.1)
            set_tests_properties(doc.${page}_man_page_renders_cleanly PROPERTIES FAIL_REGULAR_EXPRESSION ".")
        endforeach()
    else()
        message(WARNING "groff not found: the manual page is not checked")
    endif()
endif()

if(NOT FLUSH_CHECK_ARCHIVE)
    return()
endif()

set(archive_dir ${CMAKE_CURRENT_BINARY_DIR}/archive)
if(WIN32)
    set(archive ${archive_dir}/${FLUSH_CHECK_ARCHIVE_NAME}.zip)
    set(archive_files bin/flush_check.exe bin/flush_survey.exe bin/flush_trace.exe share/doc/flush_check/README.md)
else()
    set(archive ${archive_dir}/${FLUSH_CHECK_ARCHIVE_NAME}.tar.gz)
    set(archive_files bin/flush_check bin/flush_survey bin/flush_trace
        share/doc/flush_check/README.md
        share/man/man1/flush_check.1 share/man/man1/flush_survey.1 share/man/man1/flush_trace.1)
endif()
# The libraries flush_trace watches with come along: a machine may lack them.
# Each under its run-time name, and the file that name links to.
set(bundled_libraries libdw.so.1 libelf.so.1)
set(zydis_file "")
if(TARGET Zydis::Zydis) # x86 alone decodes with Zydis
    list(APPEND bundled_libraries libZydis.so.4.0)
    get_target_property(zydis_file Zydis::Zydis LOCATION)
endif()
if(FLUSH_TRACE_WATCHES)
    foreach(library IN LISTS bundled_libraries zydis_file LIBDW_LINK_LIBRARIES)
        if(IS_ABSOLUTE "${library}")
            file(REAL_PATH "${library}" library)
            get_filename_component(library "${library}" NAME)
        endif()
        list(APPEND archive_files lib/flush_trace/${library})
    endforeach()
    list(REMOVE_DUPLICATES archive_files)
endif()
# flush_scan, with libarchive beside it (which takes the machine's own
# compression libraries).
if(TARGET flush_scan)
    list(APPEND archive_files bin/flush_scan share/man/man1/flush_scan.1 lib/flush_trace/libarchive.so.13)
    foreach(library IN LISTS LIBARCHIVE_LINK_LIBRARIES)
        if(IS_ABSOLUTE "${library}")
            file(REAL_PATH "${library}" library)
            get_filename_component(library "${library}" NAME)
            list(APPEND archive_files lib/flush_trace/${library})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES archive_files)
endif()
add_test(NAME archive.pack COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake -B ${archive_dir})
set_tests_properties(archive.pack PROPERTIES FIXTURES_SETUP archive)

# Where it lands: a Linux executable alone in an empty root, or under its
# emulator with no sysroot; a Windows one under Wine.
if(WIN32)
    set(run_under ${CMAKE_CROSSCOMPILING_EMULATOR})
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 run_under) # the emulator without its -L sysroot
else()
    set(run_under chroot)
endif()
add_test(NAME archive.holds_its_files_and_runs_where_unpacked
    COMMAND ${CMAKE_COMMAND}
        -DARCHIVE=${archive}
        "-DFILES=${archive_files}"
        "-DEXECUTABLES=bin/flush_check${CMAKE_EXECUTABLE_SUFFIX};bin/flush_survey${CMAKE_EXECUTABLE_SUFFIX}"
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/archive_unpacked
        "-DRUN_UNDER=${run_under}"
        -DLINE_END=${line_end}
        "-DSCRIPTS=${CMAKE_CURRENT_SOURCE_DIR}/run_program.cmake;${CMAKE_CURRENT_SOURCE_DIR}/run_survey.cmake"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_archive.cmake)
set_tests_properties(archive.holds_its_files_and_runs_where_unpacked PROPERTIES FIXTURES_REQUIRED "archive;emulator")

# flush_trace from the unpacked archive. It uses the system's loader, so it
# runs here or under the emulator with the target's libraries, not alone in
# an empty root.
if(TARGET flush_trace)
    set(unpacked_tracer
        ${CMAKE_CURRENT_BINARY_DIR}/archive_unpacked/unpacked/${FLUSH_CHECK_ARCHIVE_NAME}/bin/flush_trace${CMAKE_EXECUTABLE_SUFFIX})
    add_trace_test(from_the_archive TRACER ${unpacked_tracer} ${trace_where_shipped})
    set_tests_properties(trace.from_the_archive PROPERTIES DEPENDS archive.holds_its_files_and_runs_where_unpacked
        FIXTURES_REQUIRED "archive;emulator")
    if(FLUSH_TRACE_WATCHES)
        # ... and takes its libraries from the archive, not from the machine.
        add_test(NAME trace.archive_brings_its_libraries
            COMMAND bash -c [[out=$(LD_DEBUG=libs $FLUSH_TEST_EMULATOR "$0" --version 2>&1) || exit 1
    for library in "${@}"; do
        grep -q "calling init: .*/unpacked/.*/lib/flush_trace/$library\$" <<<"$out" || { echo "not from the archive: $library"; exit 1; }
    done]] ${unpacked_tracer} ${bundled_libraries})
        # Under the emulator where there is one: it passes LD_DEBUG on.
        list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_words)
        set_tests_properties(trace.archive_brings_its_libraries PROPERTIES
            DEPENDS archive.holds_its_files_and_runs_where_unpacked FIXTURES_REQUIRED archive
            ENVIRONMENT "FLUSH_TEST_EMULATOR=${emulator_words}")
    endif()
endif()

set(again_options
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DFLUSH_CHECK_ARCHIVE=ON
    -DBUILD_TESTING=OFF)
if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND again_options -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
add_test(NAME archive.packs_again_to_the_same_bytes
    COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}/archive_again
        -DGENERATOR=${CMAKE_GENERATOR}
        "-DOPTIONS=${again_options}"
        -DARCHIVE=${archive}
        -DCPACK=${CMAKE_CPACK_COMMAND}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_reproducible.cmake)
set_tests_properties(archive.packs_again_to_the_same_bytes PROPERTIES FIXTURES_REQUIRED archive)
