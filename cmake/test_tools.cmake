# What only the tests and benchmarks need, found and written once here: the
# tools (a configure without them names every missing package in one line),
# and the environment and failure patterns every test directory shares.
set(_missing)
include(GoogleTest)

# A build for another machine has only the link's tests, and builds
# GoogleTest for that machine from Debian's sources of it.
if(CMAKE_CROSSCOMPILING)
  set(RCXCOMM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for a cross build")
  if(NOT EXISTS ${RCXCOMM_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR " GoogleTest's sources not found in ${RCXCOMM_GTEST_SOURCE_DIR}: install googletest, or configure with -DBUILD_TESTING=OFF")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "")
  set(INSTALL_GTEST OFF CACHE BOOL "")
  add_subdirectory(${RCXCOMM_GTEST_SOURCE_DIR} googletest EXCLUDE_FROM_ALL)
  # Its code, not ours: our warnings are not its business.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
else()
  find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
  list(APPEND _missing libgtest-dev)
endif()

# The Java tests, the fuzzer and the install tests run on the build machine only.
if(NOT CMAKE_CROSSCOMPILING)
  # JUNIT_JAR_<name>, one per jar of JUnit 5 that the Java tests use.
  foreach(_jar IN ITEMS junit-platform-console-standalone junit-jupiter-api junit-jupiter-params
                        apiguardian-api opentest4j)
    string(MAKE_C_IDENTIFIER "JUNIT_JAR_${_jar}" _var)
    find_file(${_var} ${_jar}.jar PATHS /usr/share/java NO_DEFAULT_PATH)
    if(NOT ${_var})
      set(_junit_missing ON)
    endif()
  endforeach()
  if(_junit_missing)
    list(APPEND _missing junit5)
  endif()

  if(RCXCOMM_FUZZ)
    find_program(RCXCOMM_CLANGXX NAMES clang++ clang++-14 clang++-15 clang++-16 DOC "clang++ for the fuzzer")
    if(NOT RCXCOMM_CLANGXX)
      list(APPEND _missing clang libclang-rt-dev)
    endif()
  endif()

  find_program(RCXCOMM_PKG_CONFIG NAMES pkgconf pkg-config)
  if(NOT RCXCOMM_PKG_CONFIG)
    list(APPEND _missing pkgconf)
  endif()

  # The C interface's example, built as its users do.
  find_program(RCXCOMM_CC NAMES gcc DOC "C compiler for the C example")
  if(NOT RCXCOMM_CC)
    list(APPEND _missing gcc)
  endif()

  # Debian's python3: the tool's terminal tests drive it through a
  # pseudo-terminal with it, and the ctypes example runs on it.
  find_program(RCXCOMM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT RCXCOMM_PYTHON3)
    list(APPEND _missing python3)
  endif()

  # The Debian package test: its build runs dh, and lintian checks the result.
  # The driver suite's guests: QEMU, cpio and xz for the initramfs and the
  # kernel, and udevd for the USB tower's rule...
  if(NOT RCXCOMM_SANITIZE)
    foreach(_tool IN ITEMS dpkg-buildpackage:dpkg-dev dh:debhelper dh_python3:dh-python lintian:lintian
                           qemu-system-x86_64:qemu-system-x86 cpio:cpio xz:xz-utils udevadm:udev)
      string(REPLACE ":" ";" _tool ${_tool})
      list(GET _tool 0 _program)
      list(GET _tool 1 _package)
      string(MAKE_C_IDENTIFIER "RCXCOMM_${_program}" _var)
      find_program(${_var} ${_program})
      if(NOT ${_var})
        list(APPEND _missing ${_package})
      endif()
    endforeach()
    # ...and a static busybox, the guest's only program before the host's root is mounted.
    find_file(RCXCOMM_BUSYBOX_STATIC busybox PATHS /bin /usr/bin NO_DEFAULT_PATH)
    if(RCXCOMM_BUSYBOX_STATIC)
      execute_process(COMMAND ldd ${RCXCOMM_BUSYBOX_STATIC} RESULT_VARIABLE _dynamic OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT RCXCOMM_BUSYBOX_STATIC OR _dynamic EQUAL 0)
      unset(RCXCOMM_BUSYBOX_STATIC CACHE)
      list(APPEND _missing busybox-static)
    endif()
  endif()
endif()

if(RCXCOMM_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    list(APPEND _missing libbenchmark-dev)
  endif()
endif()

if(_missing)
  list(JOIN _missing " " _missing)
  # A leading space keeps CMake from wrapping the line.
  message(FATAL_ERROR " The tests need: ${_missing} (Debian packages): install them, or configure with -DBUILD_TESTING=OFF to build without tests")
endif()

# Under RCXCOMM_SANITIZE every finding aborts the process, so a test fails by
# its exit status; the pattern also catches a report from a child process.
set(RCXCOMM_SANITIZER_REPORT "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:")

# The library reads these at each open: no test may inherit them from the
# shell that runs ctest. A test's ENVIRONMENT_MODIFICATION starts with this.
set(RCXCOMM_TEST_ENVIRONMENT "RCXTTY=unset:" "RCXUSB=unset:" "RCXCOMM_DEBUG=unset:")

# What every test that starts a JVM runs with: the test environment, and under
# the sanitizers their runtimes, with the options a JVM needs (it catches
# SIGSEGV on purpose and keeps its memory until it exits). The JVM is not built
# with the sanitizers, so their runtimes must be loaded before anything else
# for the project's natives to run inside it.
set(RCXCOMM_JVM_ENVIRONMENT ${RCXCOMM_TEST_ENVIRONMENT})
if(RCXCOMM_SANITIZE)
  set(_preload)
  foreach(_rt IN ITEMS libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_rt}
      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${_path}" _path)
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR " ${CMAKE_CXX_COMPILER} has no ${_rt}: install its sanitizer runtimes, or configure with -DRCXCOMM_SANITIZE=OFF")
    endif()
    list(APPEND _preload "${_path}")
  endforeach()
  list(JOIN _preload ":" _preload)
  list(APPEND RCXCOMM_JVM_ENVIRONMENT
    "LD_PRELOAD=set:${_preload}"
    "ASAN_OPTIONS=set:handle_segv=0:detect_leaks=0"
    "UBSAN_OPTIONS=set:print_stacktrace=1")
endif()

# What a JVM test's output must not contain: -Xcheck:jni's findings, and the
# sanitizers' reports from the natives.
set(RCXCOMM_JVM_FAILURE
  "WARNING in native method|FATAL ERROR in native method|JNI call made|${RCXCOMM_SANITIZER_REPORT}")
