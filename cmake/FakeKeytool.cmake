# cofferbox_fake_keytool(OUT_VAR): the tests' stand-in key tool
# (tests/fixtures/fake_keytool.c), target fake_keytool, whose path goes into
# OUT_VAR. It runs the build machine's openssl (COFFERBOX_KEY_TOOL) unless a
# test tells it to fail.
#
# Under qemu-user without binfmt_misc, a target program can exec a program of
# the build machine but not another target program (ENOEXEC). The stand-in is
# not code under test, so a cross build makes it for the build machine.
function(cofferbox_fake_keytool out_var)
  set(source ${PROJECT_SOURCE_DIR}/tests/fixtures/fake_keytool.c)
  if(CMAKE_CROSSCOMPILING)
    find_program(COFFERBOX_BUILD_CC NAMES cc gcc REQUIRED)
    set(werror "")
    if(COFFERBOX_WERROR)
      set(werror -Werror)
    endif()
    set(tool ${CMAKE_CURRENT_BINARY_DIR}/build-machine/fake_keytool)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/build-machine)
    add_custom_command(OUTPUT ${tool}
      COMMAND ${COFFERBOX_BUILD_CC} -O2 -Wall -Wextra ${werror}
              -DREAL_OPENSSL="${COFFERBOX_KEY_TOOL}" -o ${tool} ${source}
      DEPENDS ${source}
      COMMENT "Building the stand-in key tool for the build machine"
      VERBATIM)
    add_custom_target(fake_keytool DEPENDS ${tool})
  else()
    add_executable(fake_keytool ${source})
    target_link_libraries(fake_keytool PRIVATE cofferbox_warnings)
    target_compile_definitions(fake_keytool PRIVATE REAL_OPENSSL="${COFFERBOX_KEY_TOOL}")
    set(tool $<TARGET_FILE:fake_keytool>)
  endif()
  set(${out_var} ${tool} PARENT_SCOPE)
endfunction()
