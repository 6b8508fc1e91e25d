# flush_trace's PE reader, where the Windows watcher is built: a fixture DLL
# read by the test program, which loads it too for the RVAs of its places.
add_fixture_library(pe_reader_library)
add_executable(flush_trace_pe_tests objects_pe_test.cpp)
target_link_libraries(flush_trace_pe_tests PRIVATE flush_trace_logic GTest::gtest_main)
target_compile_definitions(flush_trace_pe_tests PRIVATE PE_READER_LIBRARY="$<TARGET_FILE:pe_reader_library>"
    TEST_SOURCE_FILE="${CMAKE_CURRENT_SOURCE_DIR}/objects_pe_test.cpp")
add_dependencies(flush_trace_pe_tests pe_reader_library)
add_test_program_cases(flush_trace_pe_tests)
