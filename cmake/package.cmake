# `cpack -G DEB` from a build: one .deb with everything `cmake --install`
# puts in place, under /usr.
set(CPACK_PACKAGE_NAME rcxcomm)
set(CPACK_PACKAGE_VENDOR "The rcxcomm developers")
set(CPACK_PACKAGE_CONTACT "The rcxcomm developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
A native library (librcxcomm.so) and a jar that let Java and C++ programs
talk to an RCX through a serial or USB infrared tower; the rcx command-line
tool; and rcxsim, a virtual tower with an RCX on a pseudo-terminal.
Licence: MIT (/usr/share/doc/rcxcomm/LICENSE).]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The jar is built for Java 17; any later runtime runs it too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "default-jre-headless | java17-runtime-headless")
# libc and libstdc++ as the build machine's dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

include(CPack)
