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
# qemu-i386 (Debian 12's 7.2) starts a signal handler on a stack aligned to
# 4 bytes, where the i386 ABI promises 16 and GCC's SSE2 code relies on it:
# the game's handlers then fault in their first aligned store. Realigning
# the stack where a function needs it costs next to nothing on a real
# kernel, which aligns signal frames itself.
string(APPEND CMAKE_CXX_FLAGS_INIT " -mstackrealign")
