# Layers the build enforces. Each folder under src/ is one static library that links only the
# layers below it. A library's headers reach others only through its own include root,
# build/include/<name>/, which holds one link <folder> -> src/<folder>: a source sees the headers
# of exactly the layers its library links, so `#include "app/..."` in models/ fails to compile.

# vestrion_layer(NAME [FOLDER path-under-src] [EXCLUDE file...] DEPENDS target...)
# Defines vestrion_NAME from src/FOLDER/*.cpp (FOLDER defaults to NAME).
function(vestrion_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "EXCLUDE;DEPENDS")
  set(folder ${name})
  if(arg_FOLDER)
    set(folder ${arg_FOLDER})
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/${excluded})
  endforeach()

  # A relative include could climb out of the folder past the include roots; checked whenever a
  # file of the folder changes.
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/include/${name}.includes-checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of src/${folder}"
    VERBATIM)
  add_custom_target(vestrion_${name}_includes DEPENDS ${stamp})

  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)

  add_library(vestrion_${name} STATIC ${sources})
  target_include_directories(vestrion_${name} PUBLIC ${root})
  target_link_libraries(vestrion_${name} PUBLIC ${arg_DEPENDS})
  add_dependencies(vestrion_${name} vestrion_${name}_includes)
endfunction()

# vestrion_subsystem(NAME DEPENDS target...): a subsystem (chat and retrieval above models, speech
# above net), called from src/NAME/CMakeLists.txt. The composition root links every subsystem so
# defined; no subsystem links another.
function(vestrion_subsystem name)
  vestrion_layer(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VESTRION_SUBSYSTEM_LIBRARIES vestrion_${name})
endfunction()

# vestrion_variant(NAME VARIANT [SOURCES file...] [DEFINITIONS def...] [PUBLIC_DEFINITIONS def...]
#                  [TEST_LINKS]): VARIANT, the sources of layer vestrion_NAME compiled again with its
# include roots and definitions, extra sources and definitions, for a test build; the shipped
# program links the plain library, which has none of that code. With TEST_LINKS, linked layers that
# have a test variant are replaced by it. Called after the layer's sources are complete (generated
# ones included).
function(vestrion_variant name variant)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TEST_LINKS" "" "SOURCES;DEFINITIONS;PUBLIC_DEFINITIONS")
  set(plain vestrion_${name})
  get_target_property(sources ${plain} SOURCES)
  get_target_property(links ${plain} LINK_LIBRARIES)
  set(variant_links)
  foreach(lib IN LISTS links)
    if(arg_TEST_LINKS AND TARGET ${lib}_test)
      list(APPEND variant_links ${lib}_test)
    else()
      list(APPEND variant_links ${lib})
    endif()
  endforeach()
  add_library(${variant} STATIC ${sources} ${arg_SOURCES})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(value ${plain} ${property})
    if(value)
      set_property(TARGET ${variant} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  if(arg_DEFINITIONS)
    target_compile_definitions(${variant} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_PUBLIC_DEFINITIONS)
    target_compile_definitions(${variant} PUBLIC ${arg_PUBLIC_DEFINITIONS})
  endif()
  target_link_libraries(${variant} PUBLIC ${variant_links})
  add_dependencies(${variant} ${plain}_includes)
endfunction()

# vestrion_test_variant(NAME): vestrion_NAME_test, with VESTRION_TEST_HOOKS, for the test program
# and the benchmarks: the hooks through which they watch the work from inside exist only there.
function(vestrion_test_variant name)
  vestrion_variant(${name} vestrion_${name}_test PUBLIC_DEFINITIONS VESTRION_TEST_HOOKS=1 TEST_LINKS)
endfunction()
