# What the two toolchain files for 32-bit big-endian MIPS (mips-linux-gnu.cmake
# and mips-linux-musl.cmake) share: Debian's mips-linux-gnu compilers, and
# with cofferbox_mips_root(<sysroot>) the root that libraries, headers and
# qemu-user's library prefix come from.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

macro(cofferbox_mips_root root)
  set(CMAKE_FIND_ROOT_PATH ${root})
  # Programs (openssl, the host's C compiler) come from the build machine;
  # libraries and headers only from the root.
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

  # Programs built here run under qemu-user with the root as library prefix.
  find_program(COFFERBOX_QEMU_MIPS qemu-mips)
  if(COFFERBOX_QEMU_MIPS)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${COFFERBOX_QEMU_MIPS} -L ${root})
  endif()
endmacro()
