# The programs built again by each compiler at each optimization setting, then
# run: whatever the flags, the probes must run on the processor in the mode
# the program set, never be worked out by the compiler or moved to another
# unit. Each build's flush_check report is checked byte for byte, and its
# survey must find every cell as documented. Its warnings are errors where this build's are (in
# CI): a newer compiler's new warning is no fault of the program's.
if(FLUSH_CHECK_SANITIZE)
    return()
endif()

set(flag_sets
    "O0=-O0"
    "O2=-O2"
    "O3=-O3"
    "Ofast=-Ofast"
    "lto=-O2 -flto"
    "lto_fast_math=-O3 -ffast-math -flto"
    "x87=-O2 -mfpmath=387")                    # x86, GCC: plain doubles on the x87 unit
if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND flag_sets "fast_math_native=-O3 -ffast-math -march=native")
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    # 32-bit x86: doubles on SSE2 throughout, and fast math with x87 doubles.
    list(APPEND flag_sets "sse2_math=-O2 -msse2 -mfpmath=sse" "fast_math=-O3 -ffast-math")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # 32-bit ARM: NEON, which flushes whatever the mode, within reach of the vectorizer.
    list(APPEND flag_sets "fast_math_neon=-O3 -ffast-math -mfpu=neon")
endif()

if(CMAKE_CROSSCOMPILING)
    set(compilers "cross=${CMAKE_CXX_COMPILER}")
    # clang++ too for 32-bit x86 Linux, where the probe's SSE2 code meets
    # callers built for x87 and each compiler hands values over its own way.
    find_program(MATRIX_CLANGXX clang++)
    if(MATRIX_CLANGXX AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
        list(APPEND compilers "clangxx=${MATRIX_CLANGXX}")
    endif()
else()
    set(compilers "")
    find_program(MATRIX_GXX g++)
    find_program(MATRIX_CLANGXX clang++)
    if(MATRIX_GXX)
        list(APPEND compilers "gxx=${MATRIX_GXX}")
    endif()
    if(MATRIX_CLANGXX)
        list(APPEND compilers "clangxx=${MATRIX_CLANGXX}")
    endif()
endif()

# Splits "label=value" at its first "=".
function(split_entry entry label_var value_var)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} label)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${entry}" ${at} -1 value)
    set(${label_var} "${label}" PARENT_SCOPE)
    set(${value_var} "${value}" PARENT_SCOPE)
endfunction()

# The build type's own flags less its optimization level (-DNDEBUG stays):
# each row changes only the optimization flags it tests.
string(REGEX REPLACE "(^| )-O[^ ]*" "" release_flags_without_optimization "${CMAKE_CXX_FLAGS_RELEASE}")
if(CMAKE_COMPILE_WARNING_AS_ERROR)
    set(warnings_as_errors ON)
else()
    set(warnings_as_errors OFF)
endif()

foreach(compiler_entry IN LISTS compilers)
    split_entry("${compiler_entry}" compiler_label compiler)
    execute_process(COMMAND "${compiler}" --version OUTPUT_VARIABLE version ERROR_QUIET)
    foreach(flag_entry IN LISTS flag_sets)
        split_entry("${flag_entry}" flags_label flags)
        if(flags_label STREQUAL "x87" AND NOT (version MATCHES "Free Software Foundation"
                                               AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|^i[3-6]86$"))
            continue()
        endif()
        set(name "${compiler_label}_${flags_label}")
        # A row that cannot tell the truth here is not built: it says why.
        set(skip_reason "")
        if(FLUSH_CHECK_TARGET_CANNOT_RUN)
            set(skip_reason "${FLUSH_CHECK_TARGET_CANNOT_RUN}")
        elseif(flags MATCHES "-flto" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
               AND NOT FLUSH_CHECK_X86_32_NATIVE)
            # Link-time optimisation could hand the probe's double over in an
            # x87 register its SSE2 code never reads; qemu-i386's empty x87
            # stack reads 0.0 where a processor gives NaN, and hides that.
            set(skip_reason "only a native run shows the x87 fault this row guards against, and ${FLUSH_CHECK_X86_32_WHY_NOT}")
        endif()
        if(skip_reason)
            add_test(NAME matrix.${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIP: ${skip_reason}")
            set_tests_properties(matrix.${name} PROPERTIES LABELS matrix SKIP_REGULAR_EXPRESSION "SKIP:")
            continue()
        endif()
        set(build_dir "${CMAKE_CURRENT_BINARY_DIR}/matrix/${name}")
        set(options
            -DCMAKE_BUILD_TYPE=Release
            "-DCMAKE_CXX_COMPILER=${compiler}"
            "-DCMAKE_CXX_FLAGS_RELEASE=${flags} ${release_flags_without_optimization}"
            -DBUILD_TESTING=OFF
            -DCMAKE_COMPILE_WARNING_AS_ERROR=${warnings_as_errors})
        if(CMAKE_TOOLCHAIN_FILE)
            list(APPEND options "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
            if(DEFINED FLUSH_CHECK_X86_32_UNAVAILABLE)
                list(APPEND options -DFLUSH_CHECK_X86_32_UNAVAILABLE=${FLUSH_CHECK_X86_32_UNAVAILABLE})
            endif()
            if(compiler_label STREQUAL "clangxx")
                list(APPEND options "-DCMAKE_CXX_COMPILER_TARGET=${CROSS_TRIPLET}")
            endif()
        endif()
        add_test(NAME matrix.${name}
            COMMAND ${CMAKE_CTEST_COMMAND}
                --build-and-test ${PROJECT_SOURCE_DIR} ${build_dir}
                --build-generator ${CMAKE_GENERATOR}
                --build-project flush_check
                --build-target probing_programs
                --build-options ${options}
                --test-command ${CMAKE_COMMAND}
                    "-DPROGRAMS=${build_dir}/flush_check/flush_check${CMAKE_EXECUTABLE_SUFFIX};${build_dir}/flush_survey/flush_survey${CMAKE_EXECUTABLE_SUFFIX}"
                    "-DSCRIPTS=${CMAKE_CURRENT_SOURCE_DIR}/run_program.cmake;${CMAKE_CURRENT_SOURCE_DIR}/run_survey.cmake"
                    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                    -DLINE_END=${line_end}
                    -P ${CMAKE_CURRENT_SOURCE_DIR}/run_checks.cmake)
        set_tests_properties(matrix.${name} PROPERTIES LABELS matrix FIXTURES_REQUIRED emulator)
    endforeach()
endforeach()
