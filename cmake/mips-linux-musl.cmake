# Cross build for the device itself: 32-bit big-endian MIPS with musl, its C
# library. Debian's mips-linux-gnu compilers with none of their own headers
# or libraries, but the musl sysroot that scripts/musl-sysroot.sh builds
# (COFFERBOX_MUSL_SYSROOT, by default build/musl-mips/sysroot).
#
# Only C links here: there is no C++ runtime for musl. Of libstdc++'s headers
# (those of the glibc target) the plug-in may use <utility>, <type_traits>,
# <cstddef> and <new>, which need nothing of glibc but its __GLIBC_PREREQ
# test (cmake/musl-prelude.h); the others fail to compile, as they should.
# Programs built here run under qemu-user with the sysroot as library root.
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)

if(NOT COFFERBOX_MUSL_SYSROOT)
  get_filename_component(COFFERBOX_MUSL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/musl-mips/sysroot
                         ABSOLUTE)
endif()
set(COFFERBOX_MUSL_SYSROOT ${COFFERBOX_MUSL_SYSROOT} CACHE PATH
    "musl sysroot for MIPS (scripts/musl-sysroot.sh)")
# The compiler checks run in projects of their own, which need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COFFERBOX_MUSL_SYSROOT)
if(NOT EXISTS ${COFFERBOX_MUSL_SYSROOT}/lib/libc.so)
  message(FATAL_ERROR "no musl sysroot at ${COFFERBOX_MUSL_SYSROOT}: run scripts/musl-sysroot.sh")
endif()
# The C library that the build is for; tests/ and the checks look at it.
set(COFFERBOX_TARGET_LIBC musl)

# The compiler's own files: libstdc++'s header folders (not its C library's),
# its built-in headers, start files and libgcc.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE _cf_search RESULT_VARIABLE _cf_rc)
if(NOT _cf_rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} not usable: ${_cf_search}")
endif()
string(REGEX MATCH "search starts here:\n(.*)\nEnd of search list" _cf_search "${_cf_search}")
string(REPLACE "\n" ";" _cf_search "${CMAKE_MATCH_1}")
set(_cf_cxx_dirs "")
foreach(_cf_dir IN LISTS _cf_search)
  string(STRIP "${_cf_dir}" _cf_dir)
  if(_cf_dir MATCHES "/c\\+\\+/[0-9]+(/mips-linux-gnu)?$")
    get_filename_component(_cf_dir ${_cf_dir} ABSOLUTE)
    list(APPEND _cf_cxx_dirs ${_cf_dir})
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _cf_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE _cf_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_cf_gcc_lib ${_cf_libgcc} DIRECTORY)
list(LENGTH _cf_cxx_dirs _cf_n)
if(NOT _cf_n EQUAL 2 OR NOT EXISTS ${_cf_gcc_lib}/crtbeginS.o)
  message(FATAL_ERROR "libstdc++ headers or start files of ${CMAKE_CXX_COMPILER} not found")
endif()

set(_cf_musl ${COFFERBOX_MUSL_SYSROOT})
# musl's headers first, so that no C header comes from libstdc++'s wrappers.
set(_cf_c_inc "-nostdinc -isystem ${_cf_musl}/include -isystem ${_cf_gcc_include}")
set(_cf_cxx_inc "-nostdinc -include ${CMAKE_CURRENT_LIST_DIR}/musl-prelude.h -isystem ${_cf_musl}/include")
foreach(_cf_dir IN LISTS _cf_cxx_dirs)
  string(APPEND _cf_cxx_inc " -isystem ${_cf_dir}")
endforeach()
string(APPEND _cf_cxx_inc " -isystem ${_cf_gcc_include}")
set(CMAKE_C_FLAGS_INIT "${_cf_c_inc}")
set(CMAKE_CXX_FLAGS_INIT "${_cf_cxx_inc}")

# What musl's own compiler wrapper links, less musl's crti.o and crtn.o:
# libc.so, libgcc for the helpers the compiler calls, gcc's start files and,
# for programs, musl's start file and the device's dynamic linker (programs
# are position-independent, as the compiler makes them by default). gcc's
# start files run constructors through .init_array alone, so crti.o and
# crtn.o would only add _init and _fini, which the plug-in must not export.
set(_cf_start "-nostdlib ${_cf_gcc_lib}/crtbeginS.o")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_cf_start}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_cf_start}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-nostdlib -pie ${_cf_musl}/lib/Scrt1.o ${_cf_gcc_lib}/crtbeginS.o -Wl,-dynamic-linker,/lib/ld-musl-mips.so.1")
set(_cf_end "-L${_cf_musl}/lib -lc ${_cf_libgcc} ${_cf_gcc_lib}/crtendS.o")
set(CMAKE_C_STANDARD_LIBRARIES "${_cf_end}" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "${_cf_end}" CACHE STRING "" FORCE)

cofferbox_mips_root(${_cf_musl})
