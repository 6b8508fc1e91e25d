# flush_trace --load: fixture libraries built here, then a table of cases,
# each checking the object blamed (or none), the bits, what the library
# printed and where, and the exit status.
# The fixture libraries are built as trace_tests.cmake builds its own.
set(load_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
add_fixture_library(load_switch)
foreach(needs_switch load_x load_prints)
    add_fixture_library(${needs_switch})
    target_link_libraries(${needs_switch} PRIVATE load_switch)
endforeach()
# A plug-in whose dependency switches, linked -lload_switch -lload_x and the
# other way round: in load order one or the other comes first, and the
# switching library must be named either way. Linked by file, as CMake would
# otherwise put load_x first, before what it needs.
foreach(order switch_x x_switch)
    add_library(load_plugin_${order} SHARED ${load_fixtures}/load_plugin.cpp)
    target_link_libraries(load_plugin_${order} PRIVATE flush_check_warnings)
    if(order STREQUAL "switch_x")
        set(linked load_switch load_x)
    else()
        set(linked load_x load_switch)
    endif()
    foreach(library IN LISTS linked)
        target_link_libraries(load_plugin_${order} PRIVATE $<TARGET_LINKER_FILE:${library}>)
    endforeach()
    add_dependencies(load_plugin_${order} ${linked})
    if(WIN32)
        target_link_options(load_plugin_${order} PRIVATE -static-libgcc -static-libstdc++)
    endif()
endforeach()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64|arm.*)$")
    set(load_flushing_bits FZ)
else()
    set(load_flushing_bits "FTZ;DAZ")
endif()
set(load_work_dir ${CMAKE_CURRENT_BINARY_DIR}/load_work)

# One case: NAME, then what run_load.cmake checks (STATUS, OBJECT, ON,
# REASON, PRINTED), then LIBRARIES for --load.
function(add_load_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "STATUS;OBJECT;FUNCTION;DIRECTORY;REASON;PRINTED" "ON;LIBRARIES")
    add_test(NAME load.${name}
        COMMAND ${CMAKE_COMMAND}
            -DTRACER=$<TARGET_FILE:flush_trace>
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            "-DLIBRARIES=${arg_LIBRARIES}"
            -DSTATUS=${arg_STATUS}
            -DOBJECT=${arg_OBJECT}
            "-DFUNCTION=${arg_FUNCTION}"
            "-DDIRECTORY=${arg_DIRECTORY}"
            "-DON=${arg_ON}"
            "-DREASON=${arg_REASON}"
            "-DPRINTED=${arg_PRINTED}"
            -DWORK_DIR=${load_work_dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_load.cmake)
    set_tests_properties(load.${name} PROPERTIES FIXTURES_REQUIRED emulator)
endfunction()

set(switch_name $<TARGET_FILE_NAME:load_switch>)
# The writer named as command mode names it, where the platform reads
# object files; the object by its absolute path, though given relative.
if(FLUSH_TRACE_WATCHES)
    set(switch_function "(anonymous namespace)::switch_on()")
endif()
add_load_test(switching_library STATUS 0 OBJECT ${switch_name} FUNCTION ${switch_function} ON ${load_flushing_bits}
    LIBRARIES $<TARGET_FILE:load_switch>)
add_load_test(library_given_relative STATUS 0 OBJECT ${switch_name} FUNCTION ${switch_function} ON ${load_flushing_bits}
    DIRECTORY $<TARGET_FILE_DIR:load_switch> LIBRARIES ./${switch_name})
if(FLUSH_TRACE_WATCHES AND fast_math_switches)
    add_load_test(fast_math_start_up_code STATUS 0 OBJECT $<TARGET_FILE_NAME:fast_math_library> FUNCTION set_fast_math
        ON ${load_flushing_bits} LIBRARIES $<TARGET_FILE:fast_math_library>)
endif()
add_load_test(dependency_switches STATUS 0 OBJECT ${switch_name} ON ${load_flushing_bits}
    LIBRARIES $<TARGET_FILE:load_x>)
add_load_test(plugin_linked_switch_then_x STATUS 0 OBJECT ${switch_name} ON ${load_flushing_bits}
    LIBRARIES $<TARGET_FILE:load_plugin_switch_x>)
add_load_test(plugin_linked_x_then_switch STATUS 0 OBJECT ${switch_name} ON ${load_flushing_bits}
    LIBRARIES $<TARGET_FILE:load_plugin_x_switch>)
add_load_test(initializer_prints STATUS 0 OBJECT ${switch_name} ON ${load_flushing_bits} PRINTED "load_prints: hello from the initializer"
    LIBRARIES $<TARGET_FILE:load_prints>)
add_load_test(missing_library STATUS 1 OBJECT none REASON "^cannot load: "
    LIBRARIES ${load_work_dir}/no_such_library${CMAKE_SHARED_LIBRARY_SUFFIX})
add_load_test(not_a_library STATUS 1 OBJECT none REASON "^cannot load: "
    LIBRARIES ${load_fixtures}/load_x.cpp)

# An initializer that starts a helper which lives on for 60 s, holding every
# descriptor the loading process had: flush_trace must end long before (the
# test's time limit). Windows waits for the loading process alone and reads
# its answer from a file, so there is nothing for a helper to hold.
if(NOT WIN32)
    add_fixture_library(load_helper)
    target_link_libraries(load_helper PRIVATE load_switch)
    add_load_test(initializer_starts_helper STATUS 0 OBJECT ${switch_name} ON ${load_flushing_bits}
        LIBRARIES $<TARGET_FILE:load_helper>)
    set_tests_properties(load.initializer_starts_helper PROPERTIES TIMEOUT 30)
endif()

# Naming the object, from load_libraries itself. On Windows the test program
# is the copy of itself that loads each library, as flush_trace is.
add_executable(flush_trace_load_tests load_test.cpp ${PROJECT_SOURCE_DIR}/flush_trace/load.cpp)
target_include_directories(flush_trace_load_tests PRIVATE ${PROJECT_SOURCE_DIR}/flush_trace)
target_link_libraries(flush_trace_load_tests PRIVATE flush_platform ${CMAKE_DL_LIBS} GTest::gtest)
if(WIN32) # the system's words for a load that failed
    target_sources(flush_trace_load_tests PRIVATE ${PROJECT_SOURCE_DIR}/flush_trace/windows/text.cpp)
endif()
if(FLUSH_TRACE_WATCHES) # load.cpp names the writer from the object file
    target_sources(flush_trace_load_tests PRIVATE ${PROJECT_SOURCE_DIR}/flush_trace/symbols.cpp)
    target_link_libraries(flush_trace_load_tests PRIVATE flush_objects PkgConfig::LIBDW)
endif()
target_compile_definitions(flush_trace_load_tests PRIVATE
    LOAD_SWITCH="$<TARGET_FILE:load_switch>"
    LOAD_X="$<TARGET_FILE:load_x>"
    LOAD_PLUGIN_SWITCH_X="$<TARGET_FILE:load_plugin_switch_x>"
    LOAD_PLUGIN_X_SWITCH="$<TARGET_FILE:load_plugin_x_switch>"
    LOAD_PRINTS="$<TARGET_FILE:load_prints>")
add_dependencies(flush_trace_load_tests load_switch load_x load_plugin_switch_x load_plugin_x_switch load_prints)
add_test_program_cases(flush_trace_load_tests)
