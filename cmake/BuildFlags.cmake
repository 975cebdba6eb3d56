# Flags every build of the game gets where the compiler and linker take them:
# the hardening a distribution asks of its packages, and folders mapped away
# so that two builds of the same sources give the same bytes. The project sets
# them itself, so a plain `cmake --build build --target package` has them
# too, without relying on the environment (CMake ignores CPPFLAGS, where
# dpkg-buildflags puts _FORTIFY_SOURCE). A compiler that lacks one just
# builds without it.
#
# Included from the top-level CMakeLists.txt before any target is made.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# --- Hardening (ELF systems; Windows executables get theirs from the linker's
# defaults, and MSVC has its own; WebAssembly has no such flags: its code and
# stack are out of the program's reach by design).
if(NOT MSVC AND NOT WIN32 AND NOT EMSCRIPTEN)
  # Position-independent executables, so that the system can load the game
  # at a random address.
  check_pie_supported(LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()

  check_cxx_compiler_flag(-fstack-protector-strong POLEJUMP_HAVE_STACK_PROTECTOR_STRONG)
  if(POLEJUMP_HAVE_STACK_PROTECTOR_STRONG)
    add_compile_options(-fstack-protector-strong)
  endif()
  check_cxx_compiler_flag(-fstack-clash-protection POLEJUMP_HAVE_STACK_CLASH_PROTECTION)
  if(POLEJUMP_HAVE_STACK_CLASH_PROTECTION)
    add_compile_options(-fstack-clash-protection)
  endif()
  # Indirect branches checked by the processor, where it can (x86).
  check_cxx_compiler_flag(-fcf-protection POLEJUMP_HAVE_CF_PROTECTION)
  if(POLEJUMP_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()

  # Checked buffer functions from the C library. They need optimisation (at
  # -O0 glibc warns that they do nothing, an error under POLEJUMP_WERROR), so
  # only the optimised build types get them; not under the sanitizers, which
  # check the same calls themselves. A compiler that defines _FORTIFY_SOURCE
  # on its own when optimising (as Ubuntu's does), or flags from the
  # environment that do, are left alone: defining it again would warn.
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles([[
    #include <cstdio>
    #ifndef _FORTIFY_SOURCE
    #error _FORTIFY_SOURCE is not defined
    #endif
    int main() { return 0; }]] POLEJUMP_FORTIFY_ALREADY_DEFINED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT POLEJUMP_FORTIFY_ALREADY_DEFINED AND NOT POLEJUMP_SANITIZE)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()

  # Relocations resolved at start and their table made read-only after it.
  check_linker_flag(CXX "LINKER:-z,relro" POLEJUMP_HAVE_RELRO)
  check_linker_flag(CXX "LINKER:-z,now" POLEJUMP_HAVE_BIND_NOW)
  if(POLEJUMP_HAVE_RELRO AND POLEJUMP_HAVE_BIND_NOW)
    add_link_options("LINKER:-z,relro" "LINKER:-z,now")
  endif()
endif()

# --- Reproducible builds: the source and build folders are written into the
# debugging information (and, through it, into the build ID) wherever they
# are. Mapped to fixed names, two builds of the same sources in different
# folders give the same executable. The build folder is mapped last, because
# the last map that matches wins, and it may lie inside the source folder.
if(NOT MSVC)
  check_cxx_compiler_flag(-ffile-prefix-map=a=b POLEJUMP_HAVE_FILE_PREFIX_MAP)
  if(POLEJUMP_HAVE_FILE_PREFIX_MAP)
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                        -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  endif()
endif()
