# The game as a web page, for a build with Emscripten (emcmake cmake): the
# game compiled to WebAssembly with its console for the page
# (console/web/console_web.cpp), and the page around it, put together in
# <build>/web/ with index.html at its root:
#
#   index.html, page.css, page.js   the page (console/web/)
#   xterm.js, xterm.css             the terminal, @xterm/xterm from npm
#   polejump.js                     the game, its WebAssembly inside
#   app.js, polejump.webmanifest    the page as an app on a home screen,
#   icon-192.png, icon-512.png,     with its icon (the game's figure); its
#   icon.svg, service-worker.js     service worker keeps it for playing
#                                   offline, and takes each new release whole
#   licenses/                       the licenses of everything above
#
# Nothing is loaded from another origin, and the page plays opened straight
# from disk (file://): the WebAssembly is inside polejump.js rather than a
# file of its own, which Chromium would refuse to fetch from disk, and it is
# handed to the loader as bytes, since the page's Content-Security-Policy
# lets nothing fetch a data: URI.
#
# xterm.js is installed with `npm ci` from console/web/package-lock.json,
# which pins its version and checks its hash, with install scripts off. A
# folder that already holds the package (POLEJUMP_XTERM_DIR, say for a build
# without the network) is used instead.
#
# Node.js (which Emscripten runs on) makes the generated files with
# console/web/build.mjs: the game's script, the icons, and the release's
# index.html and service worker, whose id is a digest of all the files.
#
# Included from the top-level CMakeLists.txt after the targets are made.

set(POLEJUMP_XTERM_DIR "" CACHE PATH
  "An installed @xterm/xterm package to use instead of installing it with npm")

set(web_dir ${CMAKE_BINARY_DIR}/web)
set(web_source ${PROJECT_SOURCE_DIR}/console/web)

find_program(POLEJUMP_NODE NAMES node nodejs)
if(NOT POLEJUMP_NODE)
  message(FATAL_ERROR "The web page needs Node.js, to put its files together "
    "(on Debian or Ubuntu: apt-get install nodejs).")
endif()
set(web_build ${web_source}/build.mjs)
set(web_build_sources ${web_build} ${web_source}/icon.mjs)

# The game: blocking waits through Asyncify; the link options come with the
# console (polejump_console_resources). Linked to a folder of its own, then
# made into one script for the page.
set(game_dir ${CMAKE_BINARY_DIR}/web-game)
set_target_properties(polejump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${game_dir} SUFFIX .js)
add_custom_command(OUTPUT ${web_dir}/polejump.js
  COMMAND ${POLEJUMP_NODE} ${web_build} game $<TARGET_FILE:polejump> ${game_dir}/polejump.wasm
    ${web_dir}/polejump.js
  DEPENDS polejump $<TARGET_FILE:polejump> ${web_build_sources}
  COMMENT "Putting the game and its WebAssembly in web/polejump.js"
  VERBATIM)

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
foreach(file page.css page.js app.js polejump.webmanifest)
  polejump_web_file(${web_source}/${file} ${file})
endforeach()
polejump_web_file(${xterm_dir}/lib/xterm.js xterm.js ${xterm_stamp})
polejump_web_file(${xterm_dir}/css/xterm.css xterm.css ${xterm_stamp})
polejump_web_file(${PROJECT_SOURCE_DIR}/LICENSE licenses/polejump.txt)
polejump_web_file(${xterm_dir}/LICENSE licenses/xterm.js.txt ${xterm_stamp})
polejump_web_file(${web_source}/licenses/emscripten.txt licenses/emscripten.txt)
polejump_web_file(${web_source}/licenses/README.txt licenses/README.txt)

set(web_icons ${web_dir}/icon-192.png ${web_dir}/icon-512.png ${web_dir}/icon.svg)
add_custom_command(OUTPUT ${web_icons}
  COMMAND ${POLEJUMP_NODE} ${web_build} icons ${web_dir}
  DEPENDS ${web_build_sources}
  COMMENT "Drawing the page's icons"
  VERBATIM)
list(APPEND web_files ${web_dir}/polejump.js ${web_icons})

# The release: index.html and the service worker, made last from all the
# other files.
set(web_release_files)
foreach(file ${web_files})
  file(RELATIVE_PATH name ${web_dir} ${file})
  list(APPEND web_release_files ${name})
endforeach()
add_custom_command(OUTPUT ${web_dir}/index.html ${web_dir}/service-worker.js
  COMMAND ${POLEJUMP_NODE} ${web_build} release ${web_dir} ${web_source}/index.html
    ${web_source}/service-worker.js ${web_release_files}
  DEPENDS ${web_files} ${web_source}/index.html ${web_source}/service-worker.js ${web_build_sources}
  COMMENT "Making the page's release: index.html and service-worker.js"
  VERBATIM)

add_custom_target(polejump_web_page ALL
  DEPENDS ${web_files} ${web_dir}/index.html ${web_dir}/service-worker.js)
