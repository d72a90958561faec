# The tools that only the tests and benchmarks need, looked for in one place
# so that a configure without them names every missing package in one line.
# The directories that use them find the same results again.
set(_missing)

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  list(APPEND _missing libgtest-dev)
endif()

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

# The Debian package test: cpack's generator needs file(1) to tell binaries
# and dpkg-shlibdeps to find their dependencies.
find_program(RCXCOMM_FILE file)
if(NOT RCXCOMM_FILE)
  list(APPEND _missing file)
endif()
find_program(RCXCOMM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT RCXCOMM_DPKG_SHLIBDEPS)
  list(APPEND _missing dpkg-dev)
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
