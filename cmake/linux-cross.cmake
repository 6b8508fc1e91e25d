# Shared by the Linux cross toolchain files, which set:
#   CROSS_TRIPLET    Debian's cross compiler prefix, e.g. aarch64-linux-gnu
#   CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   CROSS_QEMU       qemu's user-mode emulator for the target, run with the
#                    cross C library; unset where the target runs natively
# The compiler is the cross g++ unless the build names its own (clang++ with
# CMAKE_CXX_COMPILER_TARGET set to the triplet, for one).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})

if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
    set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
endif()

# The cross sysroot, then Debian's multiarch folders (libdw-dev:arm64's
# /usr/lib/aarch64-linux-gnu, say), which pkg-config reads for the target.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET} /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L alone is not enough: where the sysroot lacks a path qemu falls back to
# the host's, and the guest's loader looks in the multiarch folder
# (/lib/aarch64-linux-gnu, say) before its own lib. With Debian's multiarch C
# library installed there it pairs that libc with the cross loader, and
# threads then spin forever. The cross libraries are named first, for every
# program the guest starts; the tests that pick a processor use the same.
set(CROSS_QEMU_LIBRARIES -L /usr/${CROSS_TRIPLET} -E LD_LIBRARY_PATH=/usr/${CROSS_TRIPLET}/lib)
if(CROSS_QEMU)
    find_program(CROSS_QEMU_PROGRAM ${CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
    if(CROSS_QEMU_PROGRAM)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU_PROGRAM} ${CROSS_QEMU_LIBRARIES})
    endif()
endif()
