# What `cmake --install` puts in place, and the packages that
# `cmake --build <folder> --target package` makes with CPack from the same
# install rules:
#
#   Linux:   polejump_<version>_<arch>.deb        (Debian, Ubuntu)
#            polejump-<version>-1.<arch>.rpm      (Fedora, openSUSE)
#            polejump-<version>-linux-<arch>.tar.gz  (a static binary)
#   Windows: polejump-<version>-windows-<arch>.zip   (a MinGW-w64 build)
#
# Each package is its own install component, excluded from a plain
# `cmake --install`, because each format keeps the game in a different place;
# packaging/cpack-per-generator.cmake picks a generator's component.
# Every generated file takes its version from project(VERSION) and its date
# from SOURCE_DATE_EPOCH, or else from the changelog's entry for the version.
#
# Included from the top-level CMakeLists.txt after the targets are made.

include(GNUInstallDirs)

set(POLEJUMP_MAINTAINER "the polejump authors <polejump@example.org>" CACHE STRING
  "Maintainer named in the packages and the Debian changelog")
set(polejump_summary "jump the poles that scroll toward you, faster every tick")
# The description, as package managers show it: lines of at most 79
# characters, paragraphs apart.
set(polejump_description [[
polejump is an endless runner for a text terminal. A figure drawn in
characters stands near the left edge of a playfield of 60 columns by 20
lines; poles scroll toward it, a little faster on every tick, and any key
makes it jump. Touch a pole and the run is over: the game shows the score,
the poles that have passed, and the final speed, and a key starts the next
run.

It needs a terminal of at least 60 columns by 21 lines and nothing else.
Only the characters that change are sent, so it keeps its pace over slow
links too.]])

set(pkg ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg})

# --- Generated files. They are made when CMake configures, and made again
# whenever one of their sources changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/doc/polejump.6 ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md)

# Writes CONTENT to FILE, leaving the file alone when it already holds it, so
# that its time does not change.
function(polejump_write file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

# Compresses FILE into FILE.gz as Debian asks: best compression, and neither
# the file's name nor its time in the header.
function(polejump_gzip file)
  execute_process(COMMAND ${POLEJUMP_GZIP} -9nc ${file}
    OUTPUT_FILE ${file}.gz.new RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file}.gz.new ${file}.gz)
  file(REMOVE ${file}.gz.new)
endfunction()

# The changelog's entry for this version, with its date.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md polejump_changelog)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT polejump_changelog MATCHES
    "\n## \\[${version_pattern}\\] - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n")
  message(FATAL_ERROR "CHANGELOG.md has no entry \"## [${PROJECT_VERSION}] - YYYY-MM-DD\": "
    "each version must say what changed for players")
endif()
set(polejump_release_date ${CMAKE_MATCH_1})
# The entry's text: from after its heading to the next version's heading.
string(FIND "${polejump_changelog}" "${CMAKE_MATCH_0}" entry_start)
string(LENGTH "${CMAKE_MATCH_0}" heading_length)
math(EXPR entry_start "${entry_start} + ${heading_length}")
string(SUBSTRING "${polejump_changelog}" ${entry_start} -1 polejump_changelog_entry)
string(FIND "${polejump_changelog_entry}" "\n## " entry_end)
if(entry_end GREATER -1)
  string(SUBSTRING "${polejump_changelog_entry}" 0 ${entry_end} polejump_changelog_entry)
endif()

# The date of this build: SOURCE_DATE_EPOCH when set, or else the release
# date at midnight UTC. string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the
# environment, so it is set for the moment it is read.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(polejump_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  # Days from 1970-01-01 to the release date, in the proleptic Gregorian
  # calendar, with the year counted from March so that leap days come last.
  string(REPLACE "-" ";" ymd ${polejump_release_date})
  list(GET ymd 0 y)
  list(GET ymd 1 m)
  list(GET ymd 2 d)
  math(EXPR m "${m} + 0")
  math(EXPR d "${d} + 0")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR polejump_epoch "(${era} * 146097 + ${doe} - 719468) * 86400")
endif()
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${polejump_epoch})
string(TIMESTAMP polejump_date "%Y-%m-%d" UTC)
string(TIMESTAMP polejump_date_rfc2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()

# The manual page: doc/polejump.6 with the version and date in its header.
# Only the .TH line is written here; the rest of the page is copied as it is.
file(READ ${PROJECT_SOURCE_DIR}/doc/polejump.6 page)
string(REGEX REPLACE "^\\.TH [^\n]*"
  ".TH POLEJUMP 6 ${polejump_date} \"polejump ${PROJECT_VERSION}\" \"Games\"" page "${page}")
polejump_write(${pkg}/polejump.6 "${page}")

find_program(POLEJUMP_GZIP gzip)
if(POLEJUMP_GZIP AND NOT WIN32)
  polejump_gzip(${pkg}/polejump.6)

  # Debian's changelog for the package: the changelog's entry for this
  # version, in Debian's form. A package whose version has no Debian
  # revision keeps it as /usr/share/doc/polejump/changelog.gz.
  string(STRIP "${polejump_changelog_entry}" entry)
  # Semicolons would split CMake's list: they travel as another character.
  string(ASCII 1 semicolon)
  string(REPLACE ";" "${semicolon}" entry "${entry}")
  string(REPLACE "\n" ";" entry_lines "${entry}")
  set(debian_changelog "polejump (${PROJECT_VERSION}) unstable; urgency=medium\n\n")
  foreach(line IN LISTS entry_lines)
    if(line MATCHES "^### (.*)")
      string(APPEND debian_changelog "  * ${CMAKE_MATCH_1}:\n")
    elseif(line MATCHES "^- (.*)")
      string(APPEND debian_changelog "    - ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)")
      string(APPEND debian_changelog "      ${CMAKE_MATCH_1}\n")
    elseif(line STREQUAL "")
      # A blank line only between groups, not under a group's heading.
      if(NOT debian_changelog MATCHES "(\n\n|:\n)$")
        string(APPEND debian_changelog "\n")
      endif()
    else()
      string(APPEND debian_changelog "  * ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n+$" "\n" debian_changelog "${debian_changelog}")
  string(REPLACE "${semicolon}" ";" debian_changelog "${debian_changelog}")
  string(APPEND debian_changelog "\n -- ${POLEJUMP_MAINTAINER}  ${polejump_date_rfc2822}\n")
  polejump_write(${pkg}/changelog "${debian_changelog}")
  polejump_gzip(${pkg}/changelog)

  # Debian's machine-readable copyright file, with the license's text from
  # LICENSE (Debian calls this license Expat).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "^.*\nPermission" "Permission" license_text "${license}")
  string(STRIP "${license_text}" license_text)
  string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REPLACE "\n" "\n " license_text "${license_text}")
  polejump_write(${pkg}/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: polejump

Files: *
Copyright: ${POLEJUMP_COPYRIGHT}
License: Expat
 ${license_text}
")
endif()

# The Windows zip's texts, with Windows line endings.
if(WIN32)
  foreach(pair "README.md;README.txt" "LICENSE;LICENSE.txt")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(READ ${PROJECT_SOURCE_DIR}/${from} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    polejump_write(${pkg}/${to} "${text}")
  endforeach()
endif()

# --- A plain `cmake --install`: the game in bin/ (or, for a system that
# keeps its games apart, -DCMAKE_INSTALL_BINDIR=games), its manual page in
# man6/. `cmake --build <folder> --target uninstall` removes what it put in
# place.
install(TARGETS polejump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(FILES ${pkg}/polejump.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
endif()
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
    ${PROJECT_BINARY_DIR}/install_manifest.txt
  COMMENT "Removing what cmake --install put in place"
  VERBATIM)

# --- The packages.
set(polejump_generators "")

if(WIN32)
  install(TARGETS polejump RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  install(FILES ${pkg}/README.txt ${pkg}/LICENSE.txt DESTINATION . COMPONENT zip
    EXCLUDE_FROM_ALL)
  list(APPEND polejump_generators ZIP)
  set(polejump_system windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND POLEJUMP_GZIP)
  set(polejump_system linux)

  # Debian keeps games in /usr/games and the upstream changelog, for a
  # version without a Debian revision, as changelog.gz.
  find_program(POLEJUMP_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(POLEJUMP_DPKG_SHLIBDEPS)
    install(TARGETS polejump RUNTIME DESTINATION games COMPONENT deb EXCLUDE_FROM_ALL)
    install(FILES ${pkg}/polejump.6.gz DESTINATION share/man/man6 COMPONENT deb
      EXCLUDE_FROM_ALL)
    install(FILES ${pkg}/copyright ${pkg}/changelog.gz DESTINATION share/doc/polejump
      COMPONENT deb EXCLUDE_FROM_ALL)
    # The recipe for hosting the game over SSH, as an example: nothing is
    # enabled until a host copies the drop-in and runs add-account
    # (doc/ssh.md). haproxy.cfg is a sample for a balancer in front of
    # several such hosts.
    install(FILES packaging/ssh/polejump.conf packaging/ssh/haproxy.cfg
      DESTINATION share/polejump/ssh COMPONENT deb
      EXCLUDE_FROM_ALL)
    install(PROGRAMS packaging/ssh/add-account packaging/ssh/login-shell packaging/ssh/sshd-limits
      DESTINATION share/polejump/ssh COMPONENT deb EXCLUDE_FROM_ALL)
    list(APPEND polejump_generators DEB)
  endif()

  # Fedora and openSUSE keep games in /usr/bin, the license in
  # /usr/share/licenses.
  find_program(POLEJUMP_RPMBUILD rpmbuild)
  if(POLEJUMP_RPMBUILD)
    install(TARGETS polejump RUNTIME DESTINATION bin COMPONENT rpm EXCLUDE_FROM_ALL)
    install(FILES ${pkg}/polejump.6.gz DESTINATION share/man/man6 COMPONENT rpm
      EXCLUDE_FROM_ALL)
    install(FILES README.md CHANGELOG.md DESTINATION share/doc/polejump COMPONENT rpm
      EXCLUDE_FROM_ALL)
    install(FILES LICENSE DESTINATION share/licenses/polejump COMPONENT rpm
      EXCLUDE_FROM_ALL)
    list(APPEND polejump_generators RPM)
  endif()

  # The tarball: the same game linked statically, so that it runs on any
  # Linux of its architecture with no library installed. Made where the C and
  # C++ libraries can be linked statically (on Debian, libc6-dev has them).
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles([[
    #include <string>
    int main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()); }]]
    POLEJUMP_CAN_LINK_STATICALLY)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(POLEJUMP_CAN_LINK_STATICALLY AND NOT POLEJUMP_SANITIZE AND NOT POLEJUMP_FUZZ)
    # The libraries the game links, taken from it, so that the two cannot drift.
    get_target_property(polejump_libraries polejump LINK_LIBRARIES)
    add_executable(polejump_static app/main.cpp)
    target_link_libraries(polejump_static PRIVATE ${polejump_libraries})
    # A static executable is loaded at a fixed address: neither -pie nor
    # -no-pie (which some compilers warn about beside -static), -static alone.
    set_property(TARGET polejump_static PROPERTY POSITION_INDEPENDENT_CODE)
    set_target_properties(polejump_static PROPERTIES
      OUTPUT_NAME polejump RUNTIME_OUTPUT_DIRECTORY ${pkg}/static)
    target_link_options(polejump_static PRIVATE -static)
    install(TARGETS polejump_static RUNTIME DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
    install(FILES ${pkg}/polejump.6 README.md LICENSE DESTINATION . COMPONENT tarball
      EXCLUDE_FROM_ALL)
    list(APPEND polejump_generators TGZ)
  endif()
endif()

if(polejump_generators)
  set(CPACK_GENERATOR ${polejump_generators})
  set(CPACK_PACKAGE_NAME polejump)
  set(CPACK_PACKAGE_VENDOR "the polejump authors")
  set(CPACK_PACKAGE_CONTACT ${POLEJUMP_MAINTAINER})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${polejump_summary}")
  set(CPACK_PACKAGE_DESCRIPTION "${polejump_description}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-per-generator.cmake)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  # The name of the archives and of the folder inside them.
  set(POLEJUMP_ARCHIVE_NAME
    polejump-${PROJECT_VERSION}-${polejump_system}-${CMAKE_SYSTEM_PROCESSOR})
  string(TOLOWER ${POLEJUMP_ARCHIVE_NAME} POLEJUMP_ARCHIVE_NAME)
  set(CPACK_PACKAGE_FILE_NAME ${POLEJUMP_ARCHIVE_NAME})

  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Amusements/Games")
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${polejump_description}")
  set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
  # Folders the distribution's own packages own.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/licenses)
  # rpmbuild's own dates and host name: from SOURCE_DATE_EPOCH, and a fixed
  # name, so that two builds agree.
  set(CPACK_RPM_SPEC_MORE_DEFINE "\
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")

  include(CPack)
endif()
