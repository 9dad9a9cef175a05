# Removes what `cmake --install` of a build folder put in place: every file
# that the folder's install manifests list (install_manifest.txt, and
# install_manifest_<component>.txt of an install with --component), under
# the DESTDIR of the environment as the install had it, then each folder
# named cofferbox, and each one inside such a folder, that this leaves
# empty. Folders of others (the daemon's plug-in folder) stay. The
# manifests stay too: a second run finds nothing left to remove.
#
#   cmake --build BUILD --target uninstall          # the uninstall target
#   cmake -DCOFFERBOX_BUILD_DIR=BUILD -P cmake/uninstall.cmake
if(NOT COFFERBOX_BUILD_DIR)
  message(FATAL_ERROR "uninstall: give the build folder, -DCOFFERBOX_BUILD_DIR=BUILD")
endif()
file(GLOB _manifests "${COFFERBOX_BUILD_DIR}/install_manifest.txt"
     "${COFFERBOX_BUILD_DIR}/install_manifest_*.txt")
if(NOT _manifests)
  message(FATAL_ERROR "uninstall: nothing was installed from ${COFFERBOX_BUILD_DIR} "
                      "(it has no install_manifest.txt)")
endif()

set(_destdir "$ENV{DESTDIR}")
set(_folders "")
foreach(_manifest IN LISTS _manifests)
  file(STRINGS "${_manifest}" _files)
  foreach(_file IN LISTS _files)
    set(_path "${_destdir}${_file}")
    if(IS_SYMLINK "${_path}" OR EXISTS "${_path}")
      message(STATUS "Removing: ${_path}")
      file(REMOVE "${_path}")
      if(IS_SYMLINK "${_path}" OR EXISTS "${_path}")
        message(FATAL_ERROR "uninstall: ${_path} could not be removed")
      endif()
      get_filename_component(_folder "${_file}" DIRECTORY)
      list(APPEND _folders "${_folder}")
    else()
      message(STATUS "Not installed: ${_path}")
    endif()
  endforeach()
endforeach()

# Folders of cofferbox's own, from the innermost up, while they are empty;
# told by their installed path (DESTDIR is not looked at).
list(REMOVE_DUPLICATES _folders)
foreach(_folder IN LISTS _folders)
  while(_folder MATCHES "/cofferbox(/|$)" AND IS_DIRECTORY "${_destdir}${_folder}"
        AND NOT IS_SYMLINK "${_destdir}${_folder}")
    file(GLOB _left LIST_DIRECTORIES true "${_destdir}${_folder}/*" "${_destdir}${_folder}/.*")
    if(_left)
      break()
    endif()
    message(STATUS "Removing folder: ${_destdir}${_folder}")
    file(REMOVE_RECURSE "${_destdir}${_folder}")
    get_filename_component(_folder "${_folder}" DIRECTORY)
  endwhile()
endforeach()
