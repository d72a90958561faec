# Run by `cmake --install` last: makes the class-data archive that starts the
# installed rcx faster, by running the installed rcx-archive. Never for a
# staged install (DESTDIR): that tree's JVM is not known yet, and its packager
# makes the archive where it is installed, as the Debian package does.
#   RCXCOMM_ARCHIVE_TOOL: rcx-archive, relative to the prefix
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
execute_process(COMMAND "${CMAKE_INSTALL_PREFIX}/${RCXCOMM_ARCHIVE_TOOL}" RESULT_VARIABLE _rc)
if(_rc EQUAL 0)
  message(STATUS "Made rcx's class-data archive for this system's JVM")
else()
  message(STATUS "Made no class-data archive for rcx (${_rc}): rcx starts without one")
endif()
