# Cross build for 32-bit big-endian MIPS with Debian's g++-mips-linux-gnu.
#
# Debian's cross compiler targets glibc (mips-linux-gnu); the device runs
# musl. This build checks the word size, byte order and record layout the
# device sees with the unit tests, which need a C++ runtime; the device's C
# library is the build of cmake/mips-linux-musl.cmake. Programs built here
# run under qemu-user (qemu-mips) with the cross sysroot as the library
# prefix.
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)

set(COFFERBOX_MIPS_SYSROOT /usr/mips-linux-gnu)
cofferbox_mips_root(${COFFERBOX_MIPS_SYSROOT})
