# Imported targets for the pinned dependencies that scripts/setup.sh builds or unpacks.
if(NOT VESTRION_LLAMA_PREFIX OR NOT VESTRION_ORT_PREFIX)
  message(FATAL_ERROR "Run scripts/setup.sh first (it writes ${VESTRION_DEPS_FILE})")
endif()
if(NOT EXISTS ${VESTRION_LLAMA_PREFIX}/lib/libggml-cpu.so)
  message(FATAL_ERROR "${VESTRION_LLAMA_PREFIX} is a llama.cpp build without backend modules: run scripts/setup.sh again")
endif()

# llama.cpp as shared libraries; its CPU and Vulkan backends are modules that the program loads from
# the ggml library's folder at run time (models/gpu_device.h), so they are shipped, not linked.
add_library(vestrion::llama INTERFACE IMPORTED GLOBAL)
set(_llama_libs)
foreach(lib llama ggml ggml-base)
  add_library(vestrion::llama-${lib} SHARED IMPORTED GLOBAL)
  set_target_properties(vestrion::llama-${lib} PROPERTIES IMPORTED_LOCATION ${VESTRION_LLAMA_PREFIX}/lib/lib${lib}.so)
  list(APPEND _llama_libs vestrion::llama-${lib})
endforeach()
target_include_directories(vestrion::llama INTERFACE ${VESTRION_LLAMA_PREFIX}/include)
target_link_libraries(vestrion::llama INTERFACE ${_llama_libs} Threads::Threads m)
set(VESTRION_LLAMA_VOCAB_DIR ${VESTRION_LLAMA_PREFIX}/models)
# every file the program needs at run time: the versioned libraries, their links and the modules
file(GLOB VESTRION_LLAMA_RUNTIME_FILES ${VESTRION_LLAMA_PREFIX}/lib/lib*.so*)

set(VESTRION_ORT_LIBRARY ${VESTRION_ORT_PREFIX}/lib/libonnxruntime.so.1)
add_library(vestrion::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(vestrion::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${VESTRION_ORT_LIBRARY}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${VESTRION_ORT_PREFIX}/include)
