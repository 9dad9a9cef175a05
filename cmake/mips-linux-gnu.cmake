# Cross build for 32-bit big-endian MIPS with Debian's g++-mips-linux-gnu.
#
# Debian's cross compiler targets glibc (mips-linux-gnu); the device runs
# musl. This build checks the word size, byte order and record layout the
# device sees with the unit tests, which need a C++ runtime; the device's C
# library is the build of cmake/mips-linux-musl.cmake. Programs built here
# run under qemu-user (qemu-mips) with the cross sysroot as the library
# prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

set(COFFERBOX_MIPS_SYSROOT /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${COFFERBOX_MIPS_SYSROOT})
# Programs (openssl, the host's C compiler) come from the build machine;
# libraries and headers only from the cross sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(COFFERBOX_QEMU_MIPS qemu-mips)
if(COFFERBOX_QEMU_MIPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COFFERBOX_QEMU_MIPS} -L ${COFFERBOX_MIPS_SYSROOT})
endif()
