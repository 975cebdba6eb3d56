# Removes the files that `cmake --install` put in place, as listed in the
# build folder's install_manifest.txt. Folders are left, since others may
# share them (bin/, share/man/man6/).
#
#   cmake -P packaging/uninstall.cmake build/install_manifest.txt
# or, from a configured build folder: cmake --build build --target uninstall

if(NOT CMAKE_ARGV3)
  message(FATAL_ERROR "usage: cmake -P uninstall.cmake path/to/install_manifest.txt")
endif()
set(manifest ${CMAKE_ARGV3})
if(NOT EXISTS ${manifest})
  message(FATAL_ERROR "${manifest} does not exist: nothing was installed from this build folder")
endif()
file(STRINGS ${manifest} files)
foreach(file IN LISTS files)
  if(EXISTS ${file} OR IS_SYMLINK ${file})
    message(STATUS "Removing ${file}")
    file(REMOVE ${file})
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()
