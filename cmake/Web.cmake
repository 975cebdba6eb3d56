# The game as a web page, for a build with Emscripten (emcmake cmake): the
# game compiled to WebAssembly with its console for the page
# (console/console_web.cpp), and the page around it, put together in
# <build>/web/ with index.html at its root:
#
#   index.html, page.css, page.js   the page (console/web/)
#   xterm.js, xterm.css             the terminal, @xterm/xterm from npm
#   polejump.js                     the game, its WebAssembly inside
#   licenses/                       the licenses of everything above
#
# Nothing is loaded from another origin, and the page plays opened straight
# from disk (file://): the WebAssembly is inside polejump.js rather than a
# file of its own, which Chromium would refuse to fetch from disk.
#
# xterm.js is installed with `npm ci` from console/web/package-lock.json,
# which pins its version and checks its hash, with install scripts off. A
# folder that already holds the package (POLEJUMP_XTERM_DIR, say for a build
# without the network) is used instead.
#
# Included from the top-level CMakeLists.txt after the targets are made.

set(POLEJUMP_XTERM_DIR "" CACHE PATH
  "An installed @xterm/xterm package to use instead of installing it with npm")

set(web_dir ${CMAKE_BINARY_DIR}/web)
set(web_source ${PROJECT_SOURCE_DIR}/console/web)

# The game: blocking waits through Asyncify, and one file for the page.
# The link options come with the console (polejump_console_resources).
set_target_properties(polejump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${web_dir} SUFFIX .js)

# xterm.js, pinned by the lock file.
if(POLEJUMP_XTERM_DIR)
  set(xterm_dir ${POLEJUMP_XTERM_DIR})
  set(xterm_stamp)
else()
  find_program(POLEJUMP_NPM npm)
  if(NOT POLEJUMP_NPM)
    message(FATAL_ERROR "The web page needs npm, to install xterm.js from "
      "console/web/package-lock.json (on Debian or Ubuntu: apt-get install npm), or "
      "-DPOLEJUMP_XTERM_DIR=<an installed @xterm/xterm package>.")
  endif()
  set(npm_dir ${CMAKE_BINARY_DIR}/web-npm)
  set(xterm_dir ${npm_dir}/node_modules/@xterm/xterm)
  set(xterm_stamp ${npm_dir}/installed.stamp)
  file(MAKE_DIRECTORY ${npm_dir})
  # The files taken from the package are outputs too, so that the copies
  # below wait for the install.
  add_custom_command(OUTPUT ${xterm_stamp} ${xterm_dir}/lib/xterm.js ${xterm_dir}/css/xterm.css
      ${xterm_dir}/LICENSE
    COMMAND ${CMAKE_COMMAND} -E copy ${web_source}/package.json ${web_source}/package-lock.json
      ${npm_dir}/
    COMMAND ${POLEJUMP_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${xterm_stamp}
    WORKING_DIRECTORY ${npm_dir}
    DEPENDS ${web_source}/package.json ${web_source}/package-lock.json
    COMMENT "Installing xterm.js from console/web/package-lock.json"
    VERBATIM)
endif()

# The page's files, each copied when its source changes.
set(web_files)
function(polejump_web_file source name)
  add_custom_command(OUTPUT ${web_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${web_dir}/${name}
    DEPENDS ${source} ${ARGN}
    VERBATIM)
  set(web_files ${web_files} ${web_dir}/${name} PARENT_SCOPE)
endfunction()
foreach(file index.html page.css page.js)
  polejump_web_file(${web_source}/${file} ${file})
endforeach()
polejump_web_file(${xterm_dir}/lib/xterm.js xterm.js ${xterm_stamp})
polejump_web_file(${xterm_dir}/css/xterm.css xterm.css ${xterm_stamp})
polejump_web_file(${PROJECT_SOURCE_DIR}/LICENSE licenses/polejump.txt)
polejump_web_file(${xterm_dir}/LICENSE licenses/xterm.js.txt ${xterm_stamp})
polejump_web_file(${web_source}/licenses/emscripten.txt licenses/emscripten.txt)
polejump_web_file(${web_source}/licenses/README.txt licenses/README.txt)

add_custom_target(polejump_web_page ALL DEPENDS ${web_files})
add_dependencies(polejump polejump_web_page)
