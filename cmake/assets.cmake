# The interface files, compressed into the program when it is built. embed-assets (a host tool)
# turns a folder into a generated table plus a blob of Brotli contents; see src/shell/embedded_assets.h.

add_executable(embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(embed-assets PRIVATE ${CMAKE_BINARY_DIR}/include/shell)
target_link_libraries(embed-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads)

# vestrion_file_list(OUT_VAR NAME FILES...)
# A renamed or deleted file leaves no newer file behind, so a step over a globbed folder also
# depends on the list of names itself: OUT_VAR is a file that changes exactly when that list does
# (rewritten only then, so that configuring alone rebuilds nothing).
function(vestrion_file_list out_var name)
  set(file_list ${CMAKE_BINARY_DIR}/generated/${name}.files)
  string(REPLACE ";" "\n" names "${ARGN}")
  set(old_names "")
  if(EXISTS ${file_list})
    file(READ ${file_list} old_names)
  endif()
  if(NOT EXISTS ${file_list} OR NOT old_names STREQUAL names)
    file(WRITE ${file_list} "${names}")
  endif()
  set(${out_var} ${file_list} PARENT_SCOPE)
endfunction()

# vestrion_embed_folder(TARGET NAME FOLDER DEPENDS FILES...)
# Static library TARGET defining `vestrion::generated::NAME` from the files of FOLDER, rebuilt when
# one of FILES (or their list) changes.
function(vestrion_embed_folder target name folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "DEPENDS")
  set(source ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  set(blob ${CMAKE_BINARY_DIR}/generated/${name}.bin)
  vestrion_file_list(file_list ${name} ${arg_DEPENDS})
  add_custom_command(
    OUTPUT ${source} ${blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND embed-assets ${folder} ${source} ${blob} ${name}
    DEPENDS embed-assets ${file_list} ${arg_DEPENDS}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${source})
  # The source only names the blob in an .incbin, which no compiler dependency scan sees.
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${blob})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/include/shell)
endfunction()

# The real interface: ui/ is the source; its bundler (ui/build.mjs, esbuild) writes the folder the
# program embeds, out/ in the build folder. Its packages come from ui/package-lock.json through
# `npm ci`, which scripts/setup.sh runs; the build runs it too when the lock file is newer than the
# installed packages, so that a plain CMake build of a fresh clone works as well.
find_program(VESTRION_NODE node REQUIRED)
find_program(VESTRION_NPM npm REQUIRED)
set(VESTRION_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VESTRION_UI_OUT ${CMAKE_BINARY_DIR}/out)
set(VESTRION_UI_INSTALLED ${VESTRION_UI_DIR}/node_modules/.package-lock.json)
# Ninja runs this once in a new build folder even when setup.sh has just installed the packages;
# the test keeps that run from installing them again.
add_custom_command(
  OUTPUT ${VESTRION_UI_INSTALLED}
  COMMAND sh -c "test ${VESTRION_UI_INSTALLED} -nt package-lock.json -a ${VESTRION_UI_INSTALLED} -nt package.json || ${VESTRION_NPM} ci --no-audit --no-fund"
  WORKING_DIRECTORY ${VESTRION_UI_DIR}
  DEPENDS ${VESTRION_UI_DIR}/package.json ${VESTRION_UI_DIR}/package-lock.json
  COMMENT "Installing the interface's packages (npm ci)"
  VERBATIM)
file(GLOB_RECURSE VESTRION_UI_SOURCES CONFIGURE_DEPENDS
  ${VESTRION_UI_DIR}/src/* ${VESTRION_UI_DIR}/public/*)
list(APPEND VESTRION_UI_SOURCES
  ${VESTRION_UI_DIR}/index.html ${VESTRION_UI_DIR}/404.html ${VESTRION_UI_DIR}/build.mjs)
vestrion_file_list(VESTRION_UI_SOURCE_LIST interface_sources ${VESTRION_UI_SOURCES})
set(VESTRION_UI_STAMP ${CMAKE_BINARY_DIR}/generated/interface.stamp)
add_custom_command(
  OUTPUT ${VESTRION_UI_STAMP}
  COMMAND ${VESTRION_NODE} ${VESTRION_UI_DIR}/build.mjs --out ${VESTRION_UI_OUT} --site-host ${VESTRION_SITE_HOST}
  COMMAND ${CMAKE_COMMAND} -E touch ${VESTRION_UI_STAMP}
  DEPENDS ${VESTRION_UI_INSTALLED} ${VESTRION_UI_SOURCE_LIST} ${VESTRION_UI_SOURCES}
  COMMENT "Building the interface into ${VESTRION_UI_OUT}"
  VERBATIM)
vestrion_embed_folder(vestrion_assets interface_files ${VESTRION_UI_OUT} DEPENDS ${VESTRION_UI_STAMP})

# A small known folder, so the lookup tests do not depend on what the interface happens to hold.
file(GLOB_RECURSE VESTRION_TEST_ASSET_FILES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/fixtures/assets/*)
vestrion_embed_folder(vestrion_test_assets test_assets ${PROJECT_SOURCE_DIR}/tests/fixtures/assets
  DEPENDS ${VESTRION_TEST_ASSET_FILES})

# vestrion_tests is defined later, in tests/; link the fixture store once it exists.
function(_vestrion_link_test_assets)
  if(TARGET vestrion_tests)
    target_link_libraries(vestrion_tests PRIVATE vestrion_test_assets)
  endif()
endfunction()
cmake_language(DEFER CALL _vestrion_link_test_assets)
