# Cross-compiling for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu;
# ctest runs the tests under qemu-aarch64 (package qemu-user). The screen
# tests need the target's libvterm:
#
#   dpkg --add-architecture arm64 && apt-get update &&
#     apt-get install g++-aarch64-linux-gnu qemu-user googletest libvterm-dev:arm64
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-aarch64 && ctest --test-dir build-aarch64 -L unit
set(polejump_triplet aarch64-linux-gnu)
set(polejump_multiarch aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(POLEJUMP_DEBIAN_ARCH arm64)
set(polejump_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
