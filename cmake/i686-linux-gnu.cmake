# Cross-compiling for 32-bit x86 Linux with Debian's g++-i686-linux-gnu;
# ctest runs the tests under qemu-i386 (package qemu-user). The screen tests
# need the target's libvterm:
#
#   dpkg --add-architecture i386 && apt-get update &&
#     apt-get install g++-i686-linux-gnu qemu-user googletest libvterm-dev:i386
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
#   cmake --build build-i686 && ctest --test-dir build-i686 -L unit
set(polejump_triplet i686-linux-gnu)
set(polejump_multiarch i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(POLEJUMP_DEBIAN_ARCH i386)
set(polejump_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
