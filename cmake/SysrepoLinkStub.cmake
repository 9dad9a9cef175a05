# cofferbox_sysrepo_link_stub(TARGET HEADER...): a link-only stand-in for
# libsysrepo.so.0.7, made from the functions and variables that the HEADERs
# declare. It exists so that a cross build, which has no host library for the
# target (the host needs libyang), can link the plug-in with -z defs and with
# a NEEDED entry for libsysrepo.so.0.7, exactly as it is shipped. It is used
# only at link time: it is never installed, never shipped and never run (every
# function traps, and the unit tests link the recording fake host instead).
function(cofferbox_sysrepo_link_stub target)
  set(fn_lines "")
  set(var_lines "")
  foreach(header IN LISTS ARGN)
    file(STRINGS ${header} fns REGEX "^[A-Za-z_][A-Za-z0-9_ *]*[ *]sr_[A-Za-z0-9_]+\\(")
    file(STRINGS ${header} vars REGEX "^extern [^(]*[ *]sr_[A-Za-z0-9_]+;")
    list(APPEND fn_lines ${fns})
    list(APPEND var_lines ${vars})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  endforeach()

  string(CONCAT code "/* Generated from the interface headers: link-only stand-in for libsysrepo.so.0.7,\n"
                     " * never shipped or run. */\n#include <stdint.h>\n\n")
  set(count 0)
  foreach(line IN LISTS fn_lines)
    if(line MATCHES "[ *](sr_[A-Za-z0-9_]+)\\(")
      string(APPEND code "void ${CMAKE_MATCH_1}(void) { __builtin_trap(); }\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  foreach(line IN LISTS var_lines)
    if(line MATCHES "^extern (.*[ *]sr_[A-Za-z0-9_]+)")
      string(APPEND code "${CMAKE_MATCH_1};\n")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "no sysrepo functions found in ${ARGN}")
  endif()

  set(source ${CMAKE_BINARY_DIR}/link-stub/sysrepo_link_stub.c)
  file(CONFIGURE OUTPUT ${source} CONTENT "${code}" @ONLY)

  add_library(${target} SHARED ${source})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME sysrepo
    SOVERSION 0.7
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link-stub)
endfunction()
