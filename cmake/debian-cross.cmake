# What the Debian cross builds share (included by aarch64-linux-gnu.cmake and
# i686-linux-gnu.cmake, which set first: polejump_triplet, the cross
# compiler's; polejump_multiarch, the folder name of the target's libraries,
# which differs for i386; CMAKE_SYSTEM_PROCESSOR; POLEJUMP_DEBIAN_ARCH; and
# polejump_qemu).
#
# The compiler is Debian's cross compiler (g++-<triplet>), with its own C
# and C++ libraries in /usr/<triplet>. Other libraries of the target come
# from Debian's multiarch packages in /usr/lib/<multiarch> (the screen
# tests' libvterm: dpkg --add-architecture, then libvterm-dev:<arch>), and
# GoogleTest is built from its sources in /usr/src/googletest. The tests run
# under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${polejump_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${polejump_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${polejump_multiarch})

# pkg-config looks at the target's packages only: the host's would give a
# library the cross linker cannot use.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${polejump_multiarch}/pkgconfig:/usr/share/pkgconfig)

# The host's GoogleTest libraries cannot be linked; its sources can be built.
if(NOT DEFINED POLEJUMP_GTEST_SOURCE AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(POLEJUMP_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build with the tests")
endif()

# ctest runs the target's programs under qemu, with the loader and the
# libraries of the cross toolchain first: the host's own libraries for the
# same processor (a 32-bit libc in /usr/lib32, say) must not be mixed with
# the cross loader, which then hangs. The multiarch folder comes after, for
# libvterm.
find_program(POLEJUMP_QEMU ${polejump_qemu})
if(POLEJUMP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${POLEJUMP_QEMU} -L /usr/${polejump_triplet}
    -E LD_LIBRARY_PATH=/usr/${polejump_triplet}/lib:/usr/lib/${polejump_multiarch})
endif()
