# The library for the ARM boards RCX users run their towers from, so that the
# jar loads there too: linux-aarch64 (64-bit ARM) and linux-arm (32-bit
# hard-float ARMv7, as Debian's armhf: Raspberry Pi 2 and later; ARMv6 boards
# such as the first Pi and the Pi Zero are not covered). Each is a build of
# this tree with Debian's cross compiler, whose library the jar carries; with
# the tests on, it also builds the link's tests for its machine, which
# tests/arm runs under user-mode emulation. Off by default: a user's build
# needs no cross compiler. scripts/test turns it on.
option(RCXCOMM_ARM "Also build the library for linux-aarch64 and linux-arm, for the jar (needs g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf; the tests also qemu-user and googletest)" OFF)

# RCXCOMM_ARM_PLATFORMS: the platforms built here; RCXCOMM_ARM_<platform>_DIR
# and _TRIPLET: each one's build directory and Debian's name of its machine.
set(RCXCOMM_ARM_PLATFORMS)
if(NOT RCXCOMM_ARM OR NOT RCXCOMM_JAR_NATIVE)
  return()
endif()

include(ExternalProject)
set(_emulators)
foreach(_entry IN ITEMS linux-aarch64=aarch64-linux-gnu=qemu-aarch64 linux-arm=arm-linux-gnueabihf=qemu-arm)
  string(REPLACE "=" ";" _entry "${_entry}")
  list(GET _entry 0 _platform)
  list(GET _entry 1 _triplet)
  list(GET _entry 2 _qemu)
  # A build on that machine makes its library natively.
  if(_platform STREQUAL RCXCOMM_JAVA_PLATFORM)
    continue()
  endif()

  find_program(RCXCOMM_${_triplet}_CXX ${_triplet}-g++)
  if(NOT RCXCOMM_${_triplet}_CXX)
    message(FATAL_ERROR " ${_triplet}-g++ not found for the ${_platform} library: install g++-${_triplet}, or configure with -DRCXCOMM_ARM=OFF")
  endif()
  if(BUILD_TESTING)
    find_program(RCXCOMM_${_qemu} ${_qemu})
    if(NOT RCXCOMM_${_qemu})
      message(FATAL_ERROR " ${_qemu} not found to run the ${_platform} tests: install qemu-user, or configure with -DRCXCOMM_ARM=OFF")
    endif()
  endif()

  set(_dir ${PROJECT_BINARY_DIR}/${_platform})
  set(_library ${_dir}/librcxcomm.so.${PROJECT_VERSION})
  ExternalProject_Add(rcxcomm_${_platform}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${_dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${_triplet}.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DBUILD_TESTING=${BUILD_TESTING}
      -DRCXCOMM_WERROR=${RCXCOMM_WERROR}
      -DJAVA_HOME=$ENV{JAVA_HOME}
    INSTALL_COMMAND ""
    # The sources are this tree's: let the inner build decide what changed.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_library})
  rcxcomm_jar_native(${_platform} ${_library} rcxcomm_${_platform})

  list(APPEND RCXCOMM_ARM_PLATFORMS ${_platform})
  set(RCXCOMM_ARM_${_platform}_DIR ${_dir})
  set(RCXCOMM_ARM_${_platform}_TRIPLET ${_triplet})
  set(RCXCOMM_ARM_${_platform}_EMULATOR ${RCXCOMM_${_qemu}} -L /usr/${_triplet})
endforeach()
