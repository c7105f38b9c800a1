# The interface files, compressed into the program when it is built. embed-assets (a host tool)
# turns a folder into a generated table plus a blob of Brotli contents; see src/shell/embedded_assets.h.

add_executable(embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(embed-assets PRIVATE ${CMAKE_BINARY_DIR}/include/shell)
target_link_libraries(embed-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads)

# vestrion_embed_folder(TARGET NAME FOLDER [COPY_FROM SOURCE] DEPENDS FILES...)
# Static library TARGET defining `vestrion::generated::NAME` from the files of FOLDER. With
# COPY_FROM, FOLDER is first made an exact copy of SOURCE, so a file deleted there is gone too.
function(vestrion_embed_folder target name folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "COPY_FROM" "DEPENDS")
  set(source ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  set(blob ${CMAKE_BINARY_DIR}/generated/${name}.bin)
  set(copy_commands)
  if(arg_COPY_FROM)
    set(copy_commands
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${folder}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${arg_COPY_FROM} ${folder})
  endif()
  # A renamed or deleted file leaves no newer file behind; the list of names itself must change.
  set(file_list ${CMAKE_BINARY_DIR}/generated/${name}.files)
  string(REPLACE ";" "\n" names "${arg_DEPENDS}")
  # Rewritten only when it changes, so that configuring alone re-embeds nothing.
  set(old_names "")
  if(EXISTS ${file_list})
    file(READ ${file_list} old_names)
  endif()
  if(NOT EXISTS ${file_list} OR NOT old_names STREQUAL names)
    file(WRITE ${file_list} "${names}")
  endif()
  add_custom_command(
    OUTPUT ${source} ${blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    ${copy_commands}
    COMMAND embed-assets ${folder} ${source} ${blob} ${name}
    DEPENDS embed-assets ${file_list} ${arg_DEPENDS}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${source})
  # The source only names the blob in an .incbin, which no compiler dependency scan sees.
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${blob})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/include/shell)
endfunction()

# The real interface: ui/ is copied to out/, the folder the program embeds.
file(GLOB_RECURSE VESTRION_UI_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
vestrion_embed_folder(vestrion_assets interface_files ${CMAKE_BINARY_DIR}/out
  COPY_FROM ${PROJECT_SOURCE_DIR}/ui
  DEPENDS ${VESTRION_UI_FILES})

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
