# flush_scan: fixtures built here, inputs made from them (extension modules,
# a static library, a wheel, a .deb, a .conda, damaged files), Debian's own
# libraries, then a table of cases. run_scan.cmake holds each against the
# line flush_scan must print (or none), its exit status with and without
# --error-exitcode=3, its JSON, and, where the object loads here, against
# flush_trace: the mode changes as it is loaded or imported exactly where
# the scan says so, and in that object.
enable_language(C)
set(scan_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/scan)
set(scan_inputs ${CMAKE_CURRENT_BINARY_DIR}/scan_inputs)
set(scan_work_dir ${CMAKE_CURRENT_BINARY_DIR}/scan_work)
file(MAKE_DIRECTORY ${scan_inputs})

# What the fixtures' writers switch on, as the scan words it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(scan_on "switches FZ on")
else()
    set(scan_on "switches FTZ, DAZ on")
endif()
set(scan_aarch64_on "switches FZ on")
set(code_at "code at 0x[0-9a-f]+")

# Objects load here, natively or under the cross target's emulator; Python
# imports them natively only.
set(scan_loads ON)
if(FLUSH_CHECK_TARGET_CANNOT_RUN)
    set(scan_loads OFF)
endif()

# Whether a GCC before 13 (which links its fast-math start-up code into
# -shared libraries) is this compiler: ID, VERSION, and the driver to ask.
function(links_crtfastmath out id version driver)
    execute_process(COMMAND ${driver} -print-file-name=crtfastmath.o
        OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(id STREQUAL "GNU" AND version VERSION_LESS 13 AND IS_ABSOLUTE "${file}" AND EXISTS "${file}")
        set(${out} ON PARENT_SCOPE)
    else()
        set(${out} OFF PARENT_SCOPE)
    endif()
    set(${out}_file "${file}" PARENT_SCOPE)
endfunction()
links_crtfastmath(scan_c_fast_math ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION} ${CMAKE_C_COMPILER})
links_crtfastmath(scan_cxx_fast_math ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_CXX_COMPILER})

# NAME from SOURCE (in fixtures/scan, or the other fixtures' folder).
function(add_scan_library name source)
    if(NOT IS_ABSOLUTE ${source})
        set(source ${scan_fixtures}/${source})
    endif()
    add_library(${name} SHARED ${source})
    target_include_directories(${name} PRIVATE ${scan_fixtures})
    target_link_libraries(${name} PRIVATE flush_check_warnings) # no sanitizer: loaded into plain processes
endfunction()

add_scan_library(scan_ctor scan_ctor.c)
add_scan_library(scan_ctor_calls scan_ctor_calls.c)
add_scan_library(scan_guard scan_guard.c)
add_scan_library(scan_provider scan_provider.c)
add_scan_library(scan_caller scan_caller.c)
target_link_libraries(scan_caller PRIVATE scan_provider)
# Two libraries of one build-id (padded to one size where they are scanned):
# only their bytes tell them apart.
foreach(kind ctor callable)
    add_scan_library(scan_${kind}_one_id scan_${kind}.c)
    target_link_options(scan_${kind}_one_id PRIVATE LINKER:--build-id=0x5ca1ab1e0000000000000000000000000000f00d)
endforeach()
add_scan_library(scan_caller_writing scan_caller_writing.c)
target_link_libraries(scan_caller_writing PRIVATE scan_provider)
# Without symbols and without unwind tables: the writer has no name, and
# nothing marks where its function ends.
add_scan_library(scan_ctor_stripped scan_ctor.c)
add_scan_library(scan_callable scan_callable.c)
add_scan_library(scan_callable_stripped scan_callable.c)
foreach(library scan_ctor_stripped scan_callable_stripped)
    target_compile_options(${library} PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
    target_link_options(${library} PRIVATE -s)
endforeach()
add_scan_library(scan_fast_math_c scan_fast_math.c)
add_scan_library(scan_fast_math_cxx ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fast_math_library.cpp)
foreach(library scan_fast_math_c scan_fast_math_cxx)
    target_compile_options(${library} PRIVATE -Ofast)
    target_link_options(${library} PRIVATE -Ofast)
endforeach()
# A static library: an object file whose constructor switches, and one
# without a writer.
add_library(scan_ctor_archive STATIC ${scan_fixtures}/scan_object_ctor.c ${scan_fixtures}/scan_fast_math.c)
target_include_directories(scan_ctor_archive PRIVATE ${scan_fixtures})
target_link_libraries(scan_ctor_archive PRIVATE flush_check_warnings)
set_target_properties(scan_ctor_archive PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Extension modules for Debian's Python (not a version manager's shim: the
# modules must be built for the interpreter that imports them).
set(FLUSH_SCAN_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python that flush_scan's extension module cases build for")
set(scan_python_skip "")
if(CMAKE_CROSSCOMPILING)
    set(scan_python_skip "extension modules are built and imported natively only")
elseif(NOT EXISTS ${FLUSH_SCAN_PYTHON})
    set(scan_python_skip "no ${FLUSH_SCAN_PYTHON} (Debian: python3-dev)")
else()
    set(Python3_EXECUTABLE ${FLUSH_SCAN_PYTHON})
    find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
    if(NOT Python3_Development.Module_FOUND)
        set(scan_python_skip "no Python development files for ${FLUSH_SCAN_PYTHON} (Debian: python3-dev)")
    endif()
endif()
if(NOT scan_python_skip)
    foreach(module single multi method)
        Python3_add_library(scan_${module} MODULE WITH_SOABI ${scan_fixtures}/scan_py_${module}.c)
        target_include_directories(scan_${module} PRIVATE ${scan_fixtures})
        target_link_libraries(scan_${module} PRIVATE flush_check_warnings)
        # A folder of their own, which the import puts first on sys.path.
        set_target_properties(scan_${module} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/scan_python)
    endforeach()
endif()

# Objects for AArch64, from the cross compiler, read on any machine.
find_program(SCAN_AARCH64_CC aarch64-linux-gnu-gcc)
set(scan_aarch64_skip "")
if(NOT SCAN_AARCH64_CC)
    set(scan_aarch64_skip "no aarch64-linux-gnu-gcc to build an AArch64 object (Debian: gcc-aarch64-linux-gnu)")
else()
    execute_process(COMMAND ${SCAN_AARCH64_CC} -dumpfullversion OUTPUT_VARIABLE aarch64_version
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    links_crtfastmath(scan_aarch64_fast_math GNU "${aarch64_version}" ${SCAN_AARCH64_CC})
    set(scan_aarch64_fast_math_library ${scan_inputs}/libscan_fast_math_aarch64.so)
    set(scan_aarch64_ctor_library ${scan_inputs}/libscan_ctor_aarch64.so)
    set(scan_aarch64_ctor_stripped ${scan_inputs}/libscan_ctor_stripped_aarch64.so)
    add_custom_command(OUTPUT ${scan_aarch64_fast_math_library} ${scan_aarch64_ctor_library} ${scan_aarch64_ctor_stripped}
        COMMAND ${SCAN_AARCH64_CC} -Ofast -shared -fPIC -o ${scan_aarch64_fast_math_library}
            ${scan_fixtures}/scan_fast_math.c
        COMMAND ${SCAN_AARCH64_CC} -O2 -shared -fPIC -I${scan_fixtures} -o ${scan_aarch64_ctor_library}
            ${scan_fixtures}/scan_ctor.c
        COMMAND ${SCAN_AARCH64_CC} -O2 -shared -fPIC -s -fno-asynchronous-unwind-tables -fno-unwind-tables
            -I${scan_fixtures} -o ${scan_aarch64_ctor_stripped} ${scan_fixtures}/scan_ctor.c
        DEPENDS ${scan_fixtures}/scan_fast_math.c ${scan_fixtures}/scan_ctor.c ${scan_fixtures}/scan_writer.h
        COMMENT "Building AArch64 objects for flush_scan's tests" VERBATIM)
    add_custom_target(scan_aarch64_objects ALL
        DEPENDS ${scan_aarch64_fast_math_library} ${scan_aarch64_ctor_library} ${scan_aarch64_ctor_stripped})
endif()

# Debian's folder for the target's libraries, in the .deb.
set(scan_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT scan_multiarch)
    set(scan_multiarch ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()

# Inputs made from the fixtures: KIND, the library, its name inside, the output.
set(scan_made_inputs "")
function(make_scan_input kind library member output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DKIND=${kind} -DLIBRARY=${library} -DMEMBER=${member} -DOUTPUT=${output}
            -DMULTIARCH=${scan_multiarch} -P ${CMAKE_CURRENT_SOURCE_DIR}/make_scan_inputs.cmake
        DEPENDS ${library} ${CMAKE_CURRENT_SOURCE_DIR}/make_scan_inputs.cmake
        COMMENT "Making flush_scan's test input ${output}" VERBATIM)
    list(APPEND scan_made_inputs ${output})
    set(scan_made_inputs ${scan_made_inputs} PARENT_SCOPE)
endfunction()
set(ctor_file $<TARGET_FILE:scan_ctor>)
set(ctor_name $<TARGET_FILE_NAME:scan_ctor>)
set(scan_wheel ${scan_inputs}/scan_wheel-1.0-py3-none-linux.whl)
set(scan_deb ${scan_inputs}/scan-foo_1.0_all.deb)
set(scan_conda ${scan_inputs}/scan-foo-1.0-0.conda)
set(scan_nested ${scan_inputs}/nested.zip)
set(scan_cut ${scan_inputs}/cut.tar)
set(scan_truncated ${scan_inputs}/truncated.so)
set(scan_tail_cut ${scan_inputs}/tail_cut.so)
set(scan_loop ${scan_inputs}/loop)
set(scan_unreadable ${scan_inputs}/unreadable.so)
set(scan_bomb ${scan_inputs}/bomb.zip)
if(NOT scan_python_skip)
    make_scan_input(wheel $<TARGET_FILE:scan_single> $<TARGET_FILE_NAME:scan_single> ${scan_wheel})
endif()
make_scan_input(deb ${ctor_file} libfoo.so ${scan_deb})
# An arm64 wheel, read on whatever machine this is.
set(scan_arm64_wheel ${scan_inputs}/scan_arm64-1.0-py3-none-manylinux2014_aarch64.whl)
if(NOT scan_aarch64_skip)
    make_scan_input(wheel ${scan_aarch64_ctor_library} libscan_ctor_aarch64.so ${scan_arm64_wheel})
endif()
make_scan_input(conda ${ctor_file} libfoo.so ${scan_conda})
make_scan_input(nested_zip ${ctor_file} ${ctor_name} ${scan_nested})
make_scan_input(cut_tar ${ctor_file} "" ${scan_cut})
make_scan_input(truncated ${ctor_file} "" ${scan_truncated})
make_scan_input(tail_cut ${ctor_file} "" ${scan_tail_cut})
make_scan_input(loop ${ctor_file} ${ctor_name} ${scan_loop})
make_scan_input(unreadable ${ctor_file} "" ${scan_unreadable})
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
    add_custom_command(OUTPUT ${scan_bomb}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_zip_bomb.py ${scan_bomb} ${ctor_file} lib/${ctor_name}
        DEPENDS scan_ctor ${CMAKE_CURRENT_SOURCE_DIR}/make_zip_bomb.py
        COMMENT "Making a zip bomb for flush_scan's tests" VERBATIM)
    list(APPEND scan_made_inputs ${scan_bomb})
endif()
add_custom_target(scan_inputs ALL DEPENDS ${scan_made_inputs})

# One case: NAME, SKIP (a reason the machine gives, or empty), then what
# run_scan.cmake checks (keys described there).
function(add_scan_case name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "SWITCHES;AS_NOBODY;APART"
        "SKIP;LINE;STATUS;AGREE;PACKAGE" "PATHS;OBJECTS;GLOBS;AGREE_FILES;VERBOSE;STDERR;ARGUMENTS")
    if(arg_SKIP)
        add_test(NAME scan.${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIP: ${arg_SKIP}")
        set_tests_properties(scan.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
        return()
    endif()
    if(NOT arg_PATHS)
        set(arg_PATHS ${arg_OBJECTS})
    endif()
    if(arg_AGREE AND NOT scan_loads)
        set(arg_AGREE "")
    endif()
    add_test(NAME scan.${name}
        COMMAND ${CMAKE_COMMAND}
            -DSCANNER=$<TARGET_FILE:flush_scan>
            -DTRACER=$<TARGET_FILE:flush_trace>
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DPYTHON=${FLUSH_SCAN_PYTHON}
            "-DPATHS=${arg_PATHS}"
            "-DOBJECTS=${arg_OBJECTS}"
            "-DGLOBS=${arg_GLOBS}"
            -DPACKAGE=${arg_PACKAGE}
            "-DLINE=${arg_LINE}"
            "-DVERBOSE=${arg_VERBOSE}"
            -DSWITCHES=${arg_SWITCHES}
            -DSTATUS=${arg_STATUS}
            "-DSTDERR=${arg_STDERR}"
            "-DARGUMENTS=${arg_ARGUMENTS}"
            -DAGREE=${arg_AGREE}
            "-DAGREE_FILES=${arg_AGREE_FILES}"
            -DAS_NOBODY=${arg_AS_NOBODY}
            -DAPART=${arg_APART}
            -DWORK_DIR=${scan_work_dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_scan.cmake)
    set_tests_properties(scan.${name} PROPERTIES FIXTURES_REQUIRED emulator SKIP_REGULAR_EXPRESSION "SKIP:")
endfunction()

# The fast-math start-up code, linked in by some compilers only.
foreach(language c cxx)
    if(scan_${language}_fast_math)
        add_scan_case(fast_math_${language} OBJECTS $<TARGET_FILE:scan_fast_math_${language}> SWITCHES AGREE load
            LINE "${scan_on} at load: set_fast_math, from \\.init_array")
    else()
        add_scan_case(fast_math_${language} OBJECTS $<TARGET_FILE:scan_fast_math_${language}> LINE none AGREE load)
    endif()
endforeach()

# Constructors.
add_scan_case(constructor OBJECTS ${ctor_file} SWITCHES AGREE load
    LINE "${scan_on} at load: scan_ctor_switch_on, from \\.init_array")
add_scan_case(function_a_constructor_calls OBJECTS $<TARGET_FILE:scan_ctor_calls> SWITCHES AGREE load
    LINE "${scan_on} at load: scan_flush_on, from \\.init_array → scan_start")
add_scan_case(constructor_stripped OBJECTS $<TARGET_FILE:scan_ctor_stripped> SWITCHES AGREE load
    LINE "${scan_on} at load: ${code_at}, from \\.init_array")
# An initializer that calls another library's function that switches the
# mode, both in the scan: the caller switches it at load (and flush_trace
# --load, which loads both, says so of the caller).
add_scan_case(constructor_calls_another_library PATHS $<TARGET_FILE:scan_provider> $<TARGET_FILE:scan_caller>
    OBJECTS $<TARGET_FILE:scan_caller> SWITCHES AGREE load
    LINE "${scan_on} at load: scan_provider_flush_on in $<TARGET_FILE_NAME:scan_provider>, from \\.init_array → scan_caller_start")
# The same from a library judged whole for a writer of its own.
add_scan_case(judged_library_calls_another PATHS $<TARGET_FILE:scan_provider> $<TARGET_FILE:scan_caller_writing>
    OBJECTS $<TARGET_FILE:scan_caller_writing> SWITCHES AGREE load
    LINE "${scan_on} at load: scan_provider_flush_on in $<TARGET_FILE_NAME:scan_provider>, from \\.init_array → scan_caller_writing_start")
# Writers that run only when called, each named, or where stripped, each
# at the start of its own function.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(second_on "switches FZ16 on")
else()
    set(second_on "switches FTZ on")
endif()
add_scan_case(exported_functions OBJECTS $<TARGET_FILE:scan_callable> LINE none AGREE load APART
    VERBOSE "${scan_on} when called: scan_first_on, from scan_first"
            "${second_on} when called: scan_second_on, from scan_second")
add_scan_case(exported_functions_stripped OBJECTS $<TARGET_FILE:scan_callable_stripped> LINE none AGREE load APART
    VERBOSE "${scan_on} when called: ${code_at}, from scan_first" "${second_on} when called: ${code_at}, from scan_second")
add_scan_case(constructor_puts_the_mode_back OBJECTS $<TARGET_FILE:scan_guard> LINE none AGREE load
    VERBOSE "scan_guarded_start: ${scan_on}, and puts the mode back before it returns")
# The command-mode fixtures, where they are built (x86-64).
if(TARGET ctor_switch_library)
    add_scan_case(command_mode_constructor OBJECTS $<TARGET_FILE:ctor_switch_library> SWITCHES AGREE load
        LINE "${scan_on} at load: ctor_switch_on, from \\.init_array")
    add_scan_case(constructor_sixty_calls_deep OBJECTS $<TARGET_FILE:deep_ctor_library> SWITCHES AGREE load
        LINE "switches FTZ on at load: deep_switch_on, from \\.init_array → deep_initializer\\(\\) → descend")
    add_scan_case(exported_function_only OBJECTS $<TARGET_FILE:callable_switch_library> LINE none AGREE load
        VERBOSE "switches FTZ on when called: callable_switch_ftz_on")
    add_scan_case(nameless_exported_writer OBJECTS $<TARGET_FILE:nameless_writer_library> LINE none AGREE load
        VERBOSE "switches FTZ, DAZ on when called: ${code_at}, from nameless_writer_caller")
endif()

# Extension modules: at import, from PyInit or from the exec slot it hands
# Python; a method's writer only when called.
add_scan_case(python_single_phase SKIP "${scan_python_skip}" OBJECTS $<TARGET_FILE:scan_single> SWITCHES AGREE python
    LINE "${scan_on} at import: scan_single_flush_on, from PyInit_scan_single")
add_scan_case(python_multi_phase SKIP "${scan_python_skip}" OBJECTS $<TARGET_FILE:scan_multi> SWITCHES AGREE python
    LINE "${scan_on} at import: scan_multi_exec, from PyInit_scan_multi's exec slot")
add_scan_case(python_method_only SKIP "${scan_python_skip}" OBJECTS $<TARGET_FILE:scan_method> LINE none AGREE python
    VERBOSE "${scan_on} when called: scan_method_flush_on")

# AArch64 objects, read here whatever this machine is.
if(scan_aarch64_fast_math)
    add_scan_case(aarch64_fast_math SKIP "${scan_aarch64_skip}" OBJECTS ${scan_aarch64_fast_math_library} SWITCHES
        LINE "${scan_aarch64_on} at load: set_fast_math, from \\.init_array")
else()
    add_scan_case(aarch64_fast_math SKIP "${scan_aarch64_skip}" OBJECTS ${scan_aarch64_fast_math_library} LINE none)
endif()
add_scan_case(aarch64_constructor SKIP "${scan_aarch64_skip}" OBJECTS ${scan_aarch64_ctor_library} SWITCHES
    LINE "${scan_aarch64_on} at load: scan_ctor_switch_on, from \\.init_array")
add_scan_case(arm64_wheel SKIP "${scan_aarch64_skip}" PATHS ${scan_arm64_wheel}
    OBJECTS ${scan_arm64_wheel}!pkg/libscan_ctor_aarch64.so SWITCHES
    LINE "${scan_aarch64_on} at load: scan_ctor_switch_on, from \\.init_array")
# Stripped, without unwind tables: no bounds mark the constructor's
# function, but .init_array leads to it.
add_scan_case(aarch64_constructor_stripped SKIP "${scan_aarch64_skip}" OBJECTS ${scan_aarch64_ctor_stripped} SWITCHES
    LINE "${scan_aarch64_on} at load: ${code_at}, from \\.init_array")

# Object files: the compiler's own fast-math start-up code, and a static
# library's member, named inside it.
# (GCC 13 still ships crtfastmath.o, for programs.)
if(IS_ABSOLUTE "${scan_c_fast_math_file}" AND EXISTS "${scan_c_fast_math_file}")
    add_scan_case(crtfastmath OBJECTS ${scan_c_fast_math_file} SWITCHES
        LINE "${scan_on} at load: set_fast_math, from \\.init_array")
endif()
if(IS_ABSOLUTE "${scan_aarch64_fast_math_file}" AND EXISTS "${scan_aarch64_fast_math_file}")
    add_scan_case(aarch64_crtfastmath OBJECTS ${scan_aarch64_fast_math_file} SWITCHES
        LINE "${scan_aarch64_on} at load: set_fast_math, from \\.init_array")
endif()
add_scan_case(static_library_member OBJECTS "$<TARGET_FILE:scan_ctor_archive>!scan_object_ctor.c.o"
    PATHS $<TARGET_FILE:scan_ctor_archive> SWITCHES
    LINE "${scan_on} at load: scan_object_switch_on, from \\.init_array")

# Packages, read in place.
add_scan_case(wheel SKIP "${scan_python_skip}" OBJECTS "${scan_wheel}!pkg/$<TARGET_FILE_NAME:scan_single>"
    PATHS ${scan_wheel} SWITCHES LINE "${scan_on} at import: scan_single_flush_on, from PyInit_scan_single")
add_scan_case(deb OBJECTS "${scan_deb}!data.tar.xz!usr/lib/${scan_multiarch}/libfoo.so"
    PATHS ${scan_deb} SWITCHES LINE "${scan_on} at load: scan_ctor_switch_on, from \\.init_array")
add_scan_case(conda OBJECTS "${scan_conda}!pkg-scan-foo-1.0-0.tar.zst!lib/libfoo.so"
    PATHS ${scan_conda} SWITCHES LINE "${scan_on} at load: scan_ctor_switch_on, from \\.init_array")

# Debian's own: libraries built with -ffast-math switch at load, and agree
# with flush_trace; lsp-plugins switches only in its processing calls.
if(NOT CMAKE_CROSSCOMPILING)
    set(at_load_by_fast_math "${scan_on} at load: ${code_at}, from \\.init_array")
    add_scan_case(debian_zam_lv2 PACKAGE zam-plugins GLOBS "/usr/lib/lv2/Za*/*" SWITCHES LINE "${at_load_by_fast_math}"
        AGREE load AGREE_FILES /usr/lib/lv2/ZamComp.lv2/ZamComp_dsp.so)
    add_scan_case(debian_zam_ladspa PACKAGE zam-plugins GLOBS "/usr/lib/ladspa/Za*" SWITCHES
        LINE "${at_load_by_fast_math}" AGREE load AGREE_FILES /usr/lib/ladspa/ZamComp-ladspa.so)
    add_scan_case(debian_zam_vst PACKAGE zam-plugins GLOBS "/usr/lib/vst/Za*" SWITCHES LINE "${at_load_by_fast_math}")
    add_scan_case(debian_zam_vst3 PACKAGE zam-plugins GLOBS "/usr/lib/vst3/Za*" SWITCHES LINE "${at_load_by_fast_math}")
    add_scan_case(debian_zam_clap PACKAGE zam-plugins GLOBS "/usr/lib/clap/Za*" SWITCHES LINE "${at_load_by_fast_math}"
        AGREE load AGREE_FILES /usr/lib/clap/ZamComp.clap)
    add_scan_case(debian_gmic PACKAGE libgmic1 GLOBS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libgmic.so.1" SWITCHES
        LINE "${at_load_by_fast_math}" AGREE load)
    add_scan_case(debian_lsp_plugins PACKAGE lsp-plugins-lv2 GLOBS "/usr/lib/lv2/lsp-plugins.lv2/*.so" LINE none
        VERBOSE ".+ when called: .+" AGREE load)
    # PyTorch's CPU library (120 MB): its writer (torch.set_flush_denormal) only when called.
    add_scan_case(debian_torch_cpu PACKAGE libtorch1.13 GLOBS "/usr/lib/x86_64-linux-gnu/libtorch_cpu.so.*.*.*" LINE none
        VERBOSE ".+ when called: .+" AGREE load)
endif()

# Damaged and hostile input: one line on standard error each, and the
# library beside it still read.
set(ctor_line "${scan_on} at load: scan_ctor_switch_on, from \\.init_array")
add_scan_case(truncated_object PATHS ${scan_truncated} ${ctor_file} OBJECTS ${ctor_file} SWITCHES LINE "${ctor_line}"
    STATUS 1 STDERR "${scan_truncated}: .+")
# Problems said in the order of the paths: one met reading a file, then one
# met finding the next path, then one in a file read on another processor.
add_scan_case(problems_in_path_order PATHS ${scan_truncated} ${scan_work_dir}/no_such_file ${ctor_file} ${scan_cut}
    OBJECTS ${ctor_file} ${scan_cut}!first.so SWITCHES LINE "${ctor_line}" STATUS 1
    STDERR "${scan_truncated}: .+" "${scan_work_dir}/no_such_file: No such file or directory" "${scan_cut}!second\\.so: .+")
# Its section headers cut off (as a download cut short, or a file stripped to
# the bone): the loader still runs its initializer, and the scan, from its
# dynamic segment, still says so.
add_scan_case(section_headers_cut_off OBJECTS ${scan_tail_cut} SWITCHES STATUS 1
    LINE "${scan_on} at load: ${code_at}, from \\.init_array" STDERR "${scan_tail_cut}: section headers past the end of the file")
add_scan_case(folder_loop PATHS ${scan_loop} OBJECTS ${scan_loop}/lib/${ctor_name} SWITCHES LINE "${ctor_line}"
    STDERR "${scan_loop}/lib/back: .+")
add_scan_case(unreadable_file PATHS ${scan_unreadable} ${ctor_file} OBJECTS ${ctor_file} SWITCHES LINE "${ctor_line}"
    STATUS 1 STDERR "${scan_unreadable}: Permission denied" AS_NOBODY)
if(Python3_Interpreter_FOUND)
    add_scan_case(zip_bomb PATHS ${scan_bomb} OBJECTS ${scan_bomb}!lib/${ctor_name} SWITCHES LINE "${ctor_line}" STATUS 1
        STDERR "${scan_bomb}!bomb\\.bin: member of 2147483648 bytes, larger than the 1\\.5 GiB bound: not read")
else()
    add_scan_case(zip_bomb SKIP "no Python here to make the zip bomb with")
endif()
add_scan_case(zips_nested_too_deep PATHS ${scan_nested} OBJECTS ${scan_nested}!${ctor_name} SWITCHES LINE "${ctor_line}"
    STATUS 1 STDERR "${scan_nested}!level_2\\.zip!.*!level_9\\.zip: not read: nested deeper than 8 archives")
add_scan_case(archive_ends_early PATHS ${scan_cut} OBJECTS ${scan_cut}!first.so SWITCHES LINE "${ctor_line}"
    STATUS 1 STDERR "${scan_cut}!second\\.so: .+")
add_scan_case(unknown_option ARGUMENTS --no-such-option ${ctor_file} STATUS 2
    STDERR "unknown option '--no-such-option' \\(see flush_scan --help\\)")
add_scan_case(no_path ARGUMENTS --json STATUS 2 STDERR "no path given \\(see flush_scan --help\\)")
add_scan_case(error_exitcode_not_a_number ARGUMENTS --error-exitcode=three ${ctor_file} STATUS 2
    STDERR "--error-exitcode takes a status from 0 to 255, not 'three' \\(see flush_scan --help\\)")

# The cache on disk: an object known again only by the same bytes.
add_test(NAME scan.cache_keeps_only_the_same_bytes
    COMMAND ${CMAKE_COMMAND}
        -DSCANNER=$<TARGET_FILE:flush_scan>
        "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -DSWITCHING=${ctor_file}
        -DCALLABLE=$<TARGET_FILE:scan_callable>
        -DSWITCHING_ONE_ID=$<TARGET_FILE:scan_ctor_one_id>
        -DCALLABLE_ONE_ID=$<TARGET_FILE:scan_callable_one_id>
        -DWORK_DIR=${scan_work_dir}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/run_scan_cache.cmake)
set_tests_properties(scan.cache_keeps_only_the_same_bytes PROPERTIES FIXTURES_REQUIRED emulator)
