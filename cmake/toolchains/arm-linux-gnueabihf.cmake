# Debian's cross compiler for arm-linux-gnueabihf, with user-mode emulation (qemu-user)
# to run what it builds: the tests, and the discovery of GoogleTest cases.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The cross compiler's own libraries, for the emulated loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
