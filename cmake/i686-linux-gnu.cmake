# Cross build for 32-bit x86 Linux with Debian's cross g++. Tests run natively
# where this machine runs 32-bit x86 programs (a small one built here runs,
# with the i386 C and C++ libraries), else under qemu's user-mode emulator.
set(CROSS_TRIPLET i686-linux-gnu)
set(CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/x86_32_runs.cmake)
flush_check_x86_32_runs(FLUSH_CHECK_X86_32_NATIVE FLUSH_CHECK_X86_32_WHY_NOT COMPILER ${CROSS_TRIPLET}-g++)
if(NOT FLUSH_CHECK_X86_32_NATIVE)
    set(CROSS_QEMU qemu-i386)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
