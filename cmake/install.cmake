# What `cmake --install` puts under the prefix. Every installed path is
# relative to the prefix (GNUInstallDirs), and nothing installed records an
# absolute one, so DESTDIR works and an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(RCXCOMM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rcxcomm)
# Generated files that work only once installed.
set(_staged ${PROJECT_BINARY_DIR}/cmake)
set(RCXCOMM_JAVA_DIR ${CMAKE_INSTALL_DATADIR}/java)
set(RCXCOMM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/rcxcomm)
foreach(_dir IN ITEMS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
                      CMAKE_INSTALL_DATADIR CMAKE_INSTALL_MANDIR)
  if(IS_ABSOLUTE "${${_dir}}")
    message(FATAL_ERROR " ${_dir} must be relative to the prefix for a relocatable install, not ${${_dir}}")
  endif()
endforeach()

# The library with its SONAME links, the unversioned one included: it is what
# System.loadLibrary and -lrcxcomm look for. Only the public headers go with
# it; the link's internal one stays in the source tree.
install(TARGETS rcxcomm rcxcomm_headers EXPORT rcxcommTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Under its plain name, whatever the build calls it: the launcher and Java
# users expect share/java/rcxcomm.jar.
get_target_property(_rcxcomm_jar_file rcxcomm_jar JAR_FILE)
install(FILES ${_rcxcomm_jar_file} DESTINATION ${RCXCOMM_JAVA_DIR} RENAME rcxcomm.jar)
# Beside it, for IDEs: the API documentation and the sources, as Maven names them.
install(FILES ${RCXCOMM_JAVADOC_JAR} ${RCXCOMM_SOURCES_JAR} DESTINATION ${RCXCOMM_JAVA_DIR})

install(TARGETS rcxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# rcxcomm_path_to_prefix(VAR DIR): the way up from DIR (relative to the
# prefix) back to the prefix, such as "../..".
function(rcxcomm_path_to_prefix var dir)
  file(RELATIVE_PATH _up /prefix/${dir} /prefix)
  string(REGEX REPLACE "/$" "" _up "${_up}")
  if(_up STREQUAL "")
    set(_up .)
  endif()
  set(${var} ${_up} PARENT_SCOPE)
endfunction()

# The launcher finds the jar and the library from its own location.
rcxcomm_path_to_prefix(RCXCOMM_BIN_TO_PREFIX ${CMAKE_INSTALL_BINDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/rcx.in ${_staged}/rcx @ONLY)
install(PROGRAMS ${_staged}/rcx DESTINATION ${CMAKE_INSTALL_BINDIR})
# Beside it, what makes the class-data archive that the launcher uses.
set(RCXCOMM_ARCHIVE_TOOL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/rcxcomm)
rcxcomm_path_to_prefix(RCXCOMM_LIBEXEC_TO_PREFIX ${RCXCOMM_ARCHIVE_TOOL_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/rcx-archive.in ${_staged}/rcx-archive @ONLY)
install(PROGRAMS ${_staged}/rcx-archive DESTINATION ${RCXCOMM_ARCHIVE_TOOL_DIR})

# The pages carry the version and the day of the build (SOURCE_DATE_EPOCH's, when set).
string(TIMESTAMP RCXCOMM_MAN_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/doc/rcx.1 ${_staged}/rcx.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/rcxsim.1 ${_staged}/rcxsim.1 @ONLY)
install(FILES ${_staged}/rcx.1 ${_staged}/rcxsim.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/rcx.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME rcx)
# The USB tower's udev rule goes where udev reads it when the prefix is the
# system's (/usr, as for Debian's packages), decided at install time, since
# --prefix may change it; under any other prefix udev would not see it, so it
# waits in share/rcxcomm for whoever copies it to /etc/udev/rules.d.
set(RCXCOMM_UDEV_RULES_DIR /lib/udev/rules.d CACHE PATH "Where the udev rule goes when the prefix is /usr")
set(_udev_rule ${PROJECT_SOURCE_DIR}/udev/60-rcxcomm.rules)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"${RCXCOMM_UDEV_RULES_DIR}\" TYPE FILE FILES \"${_udev_rule}\")
  else()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/rcxcomm\" TYPE FILE
      FILES \"${_udev_rule}\")
  endif()")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${RCXCOMM_DOC_DIR})
# A modprobe file for the USB tower's driver: an example, never in effect
# until someone copies it to /etc/modprobe.d.
install(FILES ${PROJECT_SOURCE_DIR}/doc/examples/legousbtower.conf
  DESTINATION ${RCXCOMM_DOC_DIR}/examples)

# find_package(rcxcomm) -> rcxcomm::rcxcomm. 0.y releases keep the SONAME of
# major version 0, so any 0.y satisfies a request for 0.x.
set_target_properties(rcxcomm PROPERTIES EXPORT_NAME rcxcomm)
install(EXPORT rcxcommTargets
  NAMESPACE rcxcomm::
  DESTINATION ${RCXCOMM_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/rcxcommConfig.cmake.in
  ${_staged}/rcxcommConfig.cmake
  INSTALL_DESTINATION ${RCXCOMM_CMAKE_DIR})
write_basic_package_version_file(${_staged}/rcxcommConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${_staged}/rcxcommConfig.cmake ${_staged}/rcxcommConfigVersion.cmake
  DESTINATION ${RCXCOMM_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
rcxcomm_path_to_prefix(RCXCOMM_PC_TO_PREFIX ${_pc_dir})
configure_file(${CMAKE_CURRENT_LIST_DIR}/rcxcomm.pc.in ${_staged}/rcxcomm.pc @ONLY)
install(FILES ${_staged}/rcxcomm.pc DESTINATION ${_pc_dir})

# Last, once the library is in place: the loader's cache, for a system prefix.
install(CODE "set(RCXCOMM_LDCONFIG_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ldconfig.cmake)
# And once everything is: rcx's class-data archive, for this system's JVM.
install(CODE "set(RCXCOMM_ARCHIVE_TOOL \"${RCXCOMM_ARCHIVE_TOOL_DIR}/rcx-archive\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/archive.cmake)
