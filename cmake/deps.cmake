# Imported targets for the pinned dependencies that scripts/setup.sh builds or unpacks.
if(NOT VESTRION_LLAMA_PREFIX OR NOT VESTRION_ORT_PREFIX)
  message(FATAL_ERROR "Run scripts/setup.sh first (it writes ${VESTRION_DEPS_FILE})")
endif()

add_library(vestrion::llama INTERFACE IMPORTED GLOBAL)
set(_llama_libs)
foreach(lib llama ggml ggml-cpu ggml-base)
  list(APPEND _llama_libs ${VESTRION_LLAMA_PREFIX}/lib/lib${lib}.a)
endforeach()
target_include_directories(vestrion::llama INTERFACE ${VESTRION_LLAMA_PREFIX}/include)
# the static archives depend on each other in both directions
target_link_libraries(vestrion::llama INTERFACE -Wl,--start-group ${_llama_libs} -Wl,--end-group Threads::Threads m)
set(VESTRION_LLAMA_VOCAB_DIR ${VESTRION_LLAMA_PREFIX}/models)

set(VESTRION_ORT_LIBRARY ${VESTRION_ORT_PREFIX}/lib/libonnxruntime.so.1)
add_library(vestrion::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(vestrion::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${VESTRION_ORT_LIBRARY}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${VESTRION_ORT_PREFIX}/include)
