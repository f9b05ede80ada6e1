# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain;
# programs built here run under qemu-aarch64 with the toolchain's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(OVRA_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Sysroot of the cross toolchain")
set(CMAKE_FIND_ROOT_PATH ${OVRA_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages: from the sysroot and from install prefixes given by the user.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${OVRA_AARCH64_SYSROOT})
