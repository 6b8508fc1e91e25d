# Zydis 4 for the mingw-w64 build, which Debian ships for Linux alone: built
# here, static and with this build's toolchain, from Debian's own source of
# the version its libzydis-dev has, fetched while configuring. Debian's
# archive serves Zycore's source tarball no more (zycore-c_1.4.1.orig.tar.gz
# answers 404), so Zycore's headers, all Zydis's decoder needs, and the
# helper functions Zydis's build calls come from the libzycore-dev package
# installed here beside libzydis-dev: copied into the build, so that no
# other header of this machine's reaches the Windows build. Built as a
# project of its own at configure time, so that its install rules and flags
# stay out of this one. Defines Zydis::Zydis.
include(FetchContent)
FetchContent_Declare(zydis_source
    URL https://deb.debian.org/debian/pool/main/z/zydis/zydis_4.0.0.orig.tar.gz
    URL_HASH SHA256=e990107f80c62afc1deb51de230023a1098db801b8ea6bf483e296d45459e234)
FetchContent_GetProperties(zydis_source)
if(NOT zydis_source_POPULATED)
    FetchContent_Populate(zydis_source)
endif()

file(GLOB zyan_functions /usr/lib/*/cmake/zycore/zyan-functions.cmake)
if(NOT EXISTS /usr/include/Zycore/Zycore.h OR NOT zyan_functions)
    message(FATAL_ERROR "The Windows build of flush_trace needs Zycore's headers: install Debian's libzycore-dev")
endif()
list(GET zyan_functions 0 zyan_functions)
set(zycore_root ${zydis_source_BINARY_DIR}/zycore)
file(COPY /usr/include/Zycore DESTINATION ${zycore_root}/include)
file(COPY ${zyan_functions} DESTINATION ${zycore_root})

set(zydis_prefix ${zydis_source_BINARY_DIR}/installed)
set(zydis_library ${zydis_prefix}/lib/libZydis.a)
if(NOT EXISTS ${zydis_library})
    message(STATUS "Building Zydis for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
    set(zydis_build ${zydis_source_BINARY_DIR}/build)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${zydis_source_SOURCE_DIR} -B ${zydis_build} -G ${CMAKE_GENERATOR}
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_INSTALL_PREFIX=${zydis_prefix} -DCMAKE_INSTALL_LIBDIR=lib
            -DZYDIS_BUILD_SHARED_LIB=OFF -DZYDIS_BUILD_TOOLS=OFF -DZYDIS_BUILD_EXAMPLES=OFF
            -DZYDIS_BUILD_MAN=OFF -DZYDIS_BUILD_DOXYGEN=OFF -DZYDIS_FEATURE_FORMATTER=OFF
            -DZYAN_ZYCORE_PATH=${PROJECT_SOURCE_DIR}/cmake/zycore_headers -DZYCORE_ROOT=${zycore_root}
        COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${zydis_build} --parallel 2 COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${zydis_build} COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endif()

add_library(Zydis::Zydis STATIC IMPORTED)
set_target_properties(Zydis::Zydis PROPERTIES
    IMPORTED_LOCATION ${zydis_library}
    INTERFACE_INCLUDE_DIRECTORIES "${zydis_prefix}/include;${zycore_root}/include"
    INTERFACE_COMPILE_DEFINITIONS "ZYDIS_STATIC_BUILD;ZYDIS_DISABLE_FORMATTER")
