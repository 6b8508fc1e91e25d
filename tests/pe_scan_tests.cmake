# flush_scan's reading of PE images, on Linux: DLLs and a program built here
# with mingw-w64's cross compilers for x86-64 and 32-bit x86 (never run),
# each switching FTZ and DAZ from one place (fixtures/pe_scan_fixture.cpp;
# and -ffast-math, which links GCC's crtfastmath into a DLL). Beside each,
# the linker's own addresses of its symbols (nm), which the test compares
# the reader's with; and some stripped of their symbol table, as images
# mostly ship, where the exports alone name code.
set(pe_scan_fixtures ${CMAKE_CURRENT_BINARY_DIR}/pe_scan)
set(pe_scan_fixture_source ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pe_scan_fixture.cpp)
set(pe_scan_fast_math_source ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fast_math_library.cpp)
set(pe_scan_outputs "")
set(pe_scan_families "")
foreach(family x86_64 i686)
    find_program(PE_SCAN_CXX_${family} ${family}-w64-mingw32-g++)
    find_program(PE_SCAN_NM_${family} ${family}-w64-mingw32-nm)
    find_program(PE_SCAN_STRIP_${family} ${family}-w64-mingw32-strip)
    if(NOT PE_SCAN_CXX_${family} OR NOT PE_SCAN_NM_${family} OR NOT PE_SCAN_STRIP_${family})
        message(WARNING "${family}-w64-mingw32-g++, -nm or -strip not found: flush_scan's PE tests for ${family} will skip")
        continue()
    endif()
    list(APPEND pe_scan_families ${family})
    # -msse: 32-bit x86 code may use SSE's intrinsics only where told it has SSE.
    set(compile ${PE_SCAN_CXX_${family}} -O2 -msse -static-libgcc -static-libstdc++)
    foreach(place constructor tls_callback dllmain exported program fast_math)
        if(place STREQUAL "program")
            set(output ${pe_scan_fixtures}/${place}_${family}.exe)
            set(how -DPE_SCAN_PROGRAM ${pe_scan_fixture_source})
        elseif(place STREQUAL "fast_math")
            set(output ${pe_scan_fixtures}/${place}_${family}.dll)
            set(how -shared -ffast-math ${pe_scan_fast_math_source})
        else()
            string(TOUPPER ${place} define)
            set(output ${pe_scan_fixtures}/${place}_${family}.dll)
            set(how -shared -DPE_SCAN_${define} ${pe_scan_fixture_source})
        endif()
        add_custom_command(OUTPUT ${output} ${output}.nm
            COMMAND ${CMAKE_COMMAND} -E make_directory ${pe_scan_fixtures}
            COMMAND ${compile} ${how} -o ${output}
            COMMAND ${PE_SCAN_NM_${family}} ${output} > ${output}.nm
            DEPENDS ${pe_scan_fixture_source} ${pe_scan_fast_math_source}
            COMMENT "Building the PE fixture ${place}_${family}"
            VERBATIM)
        list(APPEND pe_scan_outputs ${output} ${output}.nm)
        if(place STREQUAL "constructor" OR place STREQUAL "exported")
            set(stripped ${pe_scan_fixtures}/${place}_${family}_stripped.dll)
            add_custom_command(OUTPUT ${stripped}
                COMMAND ${PE_SCAN_STRIP_${family}} -o ${stripped} ${output}
                DEPENDS ${output}
                VERBATIM)
            list(APPEND pe_scan_outputs ${stripped})
        endif()
    endforeach()
endforeach()
add_custom_target(pe_scan_fixtures DEPENDS ${pe_scan_outputs})

string(REPLACE ";" "," pe_scan_families "${pe_scan_families}")
# flush_scan is run from the test through a shell: under the emulator where
# there is one (a program under qemu-user cannot start another foreign one).
string(JOIN " " pe_scan_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
add_executable(flush_scan_pe_tests pe_contents_test.cpp)
target_link_libraries(flush_scan_pe_tests PRIVATE flush_scan_logic GTest::gtest_main)
target_compile_definitions(flush_scan_pe_tests PRIVATE
    PE_SCAN_FIXTURES="${pe_scan_fixtures}"
    PE_SCAN_FAMILIES="${pe_scan_families}"
    FLUSH_SCAN_PROGRAM="$<TARGET_FILE:flush_scan>"
    FLUSH_SCAN_RUNNER="${pe_scan_runner}")
add_dependencies(flush_scan_pe_tests pe_scan_fixtures flush_scan)
add_test_program_cases(flush_scan_pe_tests)
