# Makes one of flush_scan's test inputs from a built library, with CMake's
# own archiver (libarchive, as flush_scan reads with) and Debian's tools:
#
#   KIND      wheel, deb, conda, nested_zip, cut_tar, truncated, tail_cut, loop or unreadable
#             (the zip bomb: make_zip_bomb.py)
#   LIBRARY   the object to put in it (or damage)
#   MEMBER    the name it has inside (wheel, deb, conda)
#   OUTPUT    the file or folder to make
#   MULTIARCH the Debian multiarch folder (deb)
cmake_minimum_required(VERSION 3.25)

set(stage "${OUTPUT}.stage")
file(REMOVE_RECURSE "${stage}")
if(NOT KIND STREQUAL "loop")
    file(REMOVE "${OUTPUT}")
endif()

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN}: ${status}\n${err}")
    endif()
endfunction()

function(stage_file from to)
    get_filename_component(folder "${stage}/${to}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${from}" "${stage}/${to}")
endfunction()

if(KIND STREQUAL "wheel")
    # A wheel: a zip holding the package's folder and its metadata.
    stage_file("${LIBRARY}" "pkg/${MEMBER}")
    file(WRITE "${stage}/pkg/__init__.py" "")
    file(WRITE "${stage}/scan_wheel-1.0.dist-info/WHEEL" "Wheel-Version: 1.0\nRoot-Is-Purelib: false\n")
    run(${CMAKE_COMMAND} -E tar cf "${OUTPUT}" --format=zip pkg scan_wheel-1.0.dist-info)
elseif(KIND STREQUAL "deb")
    # A Debian package: data.tar.xz (named, whatever dpkg-deb's default is).
    stage_file("${LIBRARY}" "usr/lib/${MULTIARCH}/${MEMBER}")
    file(WRITE "${stage}/DEBIAN/control" "Package: scan-foo\nVersion: 1.0\nArchitecture: all\n"
        "Maintainer: flush_check tests <tests@invalid>\nDescription: a library that switches the mode at load\n")
    run(dpkg-deb --root-owner-group -Zxz --build "${stage}" "${OUTPUT}")
elseif(KIND STREQUAL "conda")
    # A .conda package: a zip holding a zstd tar of the files and one of the
    # metadata.
    stage_file("${LIBRARY}" "files/lib/${MEMBER}")
    file(WRITE "${stage}/info/info/index.json" "{\"name\": \"scan-foo\", \"version\": \"1.0\"}\n")
    file(WRITE "${stage}/metadata.json" "{\"conda_pkg_format_version\": 2}\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ../pkg-scan-foo-1.0-0.tar.zst --zstd lib
        WORKING_DIRECTORY "${stage}/files" RESULT_VARIABLE status)
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ../info-scan-foo-1.0-0.tar.zst --zstd info
        WORKING_DIRECTORY "${stage}/info" RESULT_VARIABLE info_status)
    if(NOT status EQUAL 0 OR NOT info_status EQUAL 0)
        message(FATAL_ERROR "cmake -E tar --zstd failed")
    endif()
    run(${CMAKE_COMMAND} -E tar cf "${OUTPUT}" --format=zip metadata.json info-scan-foo-1.0-0.tar.zst
        pkg-scan-foo-1.0-0.tar.zst)
elseif(KIND STREQUAL "nested_zip")
    # Zips inside zips, ten deep, the library beside the first inner one:
    # read down to the bound on depth, and no further.
    file(MAKE_DIRECTORY "${stage}")
    file(WRITE "${stage}/deepest.txt" "the bottom\n")
    set(inner deepest.txt)
    foreach(level RANGE 10 2 -1)
        run(${CMAKE_COMMAND} -E tar cf level_${level}.zip --format=zip ${inner})
        set(inner level_${level}.zip)
    endforeach()
    file(COPY_FILE "${LIBRARY}" "${stage}/${MEMBER}")
    run(${CMAKE_COMMAND} -E tar cf "${OUTPUT}" --format=zip ${MEMBER} ${inner})
elseif(KIND STREQUAL "cut_tar")
    # A tar that ends in the middle of its second member, as a download
    # that stopped: the first is whole.
    stage_file("${LIBRARY}" first.so)
    stage_file("${LIBRARY}" second.so)
    run(${CMAKE_COMMAND} -E tar cf "${stage}/whole.tar" first.so second.so)
    file(SIZE "${LIBRARY}" size)
    math(EXPR cut "512 + (${size} + 511) / 512 * 512 + 512 + ${size} / 2")
    run(truncate -s ${cut} whole.tar)
    file(RENAME "${stage}/whole.tar" "${OUTPUT}")
elseif(KIND STREQUAL "truncated")
    # The library cut at half its size.
    file(MAKE_DIRECTORY "${stage}")
    file(COPY_FILE "${LIBRARY}" "${OUTPUT}")
    file(SIZE "${LIBRARY}" size)
    math(EXPR half "${size} / 2")
    run(truncate -s ${half} "${OUTPUT}")
elseif(KIND STREQUAL "tail_cut")
    # The library with the last 256 bytes cut off: its section headers, which
    # the linker puts last, are gone; its code and dynamic section are not.
    file(MAKE_DIRECTORY "${stage}")
    file(COPY_FILE "${LIBRARY}" "${OUTPUT}")
    file(SIZE "${LIBRARY}" size)
    math(EXPR kept "${size} - 256")
    run(truncate -s ${kept} "${OUTPUT}")
elseif(KIND STREQUAL "loop")
    # A folder holding the library and a folder whose link leads back to it.
    file(REMOVE_RECURSE "${OUTPUT}")
    file(MAKE_DIRECTORY "${OUTPUT}/lib")
    file(COPY_FILE "${LIBRARY}" "${OUTPUT}/lib/${MEMBER}")
    file(CREATE_LINK .. "${OUTPUT}/lib/back" SYMBOLIC)
elseif(KIND STREQUAL "unreadable")
    # A copy no one but root may read.
    file(COPY_FILE "${LIBRARY}" "${OUTPUT}")
    execute_process(COMMAND chmod 000 "${OUTPUT}")
else()
    message(FATAL_ERROR "make_scan_inputs: unknown KIND '${KIND}'")
endif()
file(REMOVE_RECURSE "${stage}")
