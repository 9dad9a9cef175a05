/* Included first into every C++ file of a musl build (cmake/mips-linux-musl.cmake).
 * The compiler's libstdc++ headers are those of its glibc target; their
 * configuration tests glibc's version with __GLIBC_PREREQ, which musl does
 * not define. No glibc: every such test is false. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) 0
#endif
