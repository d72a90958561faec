# The library for the ARM boards RCX users run their towers from, so that the
# jar loads there too: linux-aarch64 (64-bit ARM) and linux-arm (32-bit
# hard-float ARMv7, as Debian's armhf: Raspberry Pi 2 and later; ARMv6 boards
# such as the first Pi and the Pi Zero are not covered). Each is a build of
# this tree with Debian's cross compiler, whose library the jar carries; with
# the tests on, it also builds the link's tests for its machine, which
# tests/arm runs under user-mode emulation. AUTO (the default) builds them
# whenever the cross compilers are installed (and, with the tests on,
# qemu-user to run theirs), so that a plain build makes a jar for every board
# it can; ON insists and names what is missing; OFF makes a jar for this
# machine alone, as the Debian packages do (their jar carries no library).
set(RCXCOMM_ARM AUTO CACHE STRING "Also build the library for linux-aarch64 and linux-arm, for the jar: AUTO (when g++-aarch64-linux-gnu and g++-arm-linux-gnueabihf, and with the tests qemu-user, are installed), ON or OFF")
set_property(CACHE RCXCOMM_ARM PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${RCXCOMM_ARM}" _arm_choice)

# RCXCOMM_ARM_PLATFORMS: the platforms built here; RCXCOMM_ARM_<platform>_DIR
# and _TRIPLET: each one's build directory and Debian's name of its machine.
set(RCXCOMM_ARM_PLATFORMS)
set(_arm_entries linux-aarch64=aarch64-linux-gnu=qemu-aarch64 linux-arm=arm-linux-gnueabihf=qemu-arm)
if(NOT RCXCOMM_JAR_NATIVE)
  message(STATUS "rcxcomm.jar carries no native library (RCXCOMM_JAR_NATIVE is off): it loads the installed one")
  return()
endif()

# What each platform needs that is not installed, for the report and for ON.
set(_arm_missing)
foreach(_entry IN LISTS _arm_entries)
  string(REPLACE "=" ";" _entry "${_entry}")
  list(GET _entry 0 _platform)
  list(GET _entry 1 _triplet)
  list(GET _entry 2 _qemu)
  if(_platform STREQUAL RCXCOMM_JAVA_PLATFORM OR NOT _arm_choice)
    continue()
  endif()
  find_program(RCXCOMM_${_triplet}_CXX ${_triplet}-g++)
  if(NOT RCXCOMM_${_triplet}_CXX)
    list(APPEND _arm_missing g++-${_triplet})
  endif()
  if(BUILD_TESTING)
    find_program(RCXCOMM_${_qemu} ${_qemu})
    if(NOT RCXCOMM_${_qemu})
      list(APPEND _arm_missing qemu-user)
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES _arm_missing)
list(JOIN _arm_missing " " _arm_missing_text)

if(_arm_choice STREQUAL "AUTO")
  if(_arm_missing)
    message(STATUS "rcxcomm.jar carries ${RCXCOMM_JAVA_PLATFORM} alone: install ${_arm_missing_text} for the ARM boards' libraries too")
    return()
  endif()
elseif(NOT _arm_choice)
  message(STATUS "rcxcomm.jar carries ${RCXCOMM_JAVA_PLATFORM} alone (RCXCOMM_ARM is off)")
  return()
elseif(_arm_missing)
  message(FATAL_ERROR " The ARM libraries need ${_arm_missing_text}: install them, or configure with -DRCXCOMM_ARM=AUTO or OFF")
endif()

include(ExternalProject)
foreach(_entry IN LISTS _arm_entries)
  string(REPLACE "=" ";" _entry "${_entry}")
  list(GET _entry 0 _platform)
  list(GET _entry 1 _triplet)
  list(GET _entry 2 _qemu)
  # A build on that machine makes its library natively.
  if(_platform STREQUAL RCXCOMM_JAVA_PLATFORM)
    continue()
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
string(JOIN ", " _carried ${RCXCOMM_JAVA_PLATFORM} ${RCXCOMM_ARM_PLATFORMS})
message(STATUS "rcxcomm.jar carries ${_carried}")
