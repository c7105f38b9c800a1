# Instrumented builds, each in a build folder of its own (scripts/sanitize.sh, scripts/fuzz.sh):
# - VESTRION_SANITIZE=address: AddressSanitizer + UndefinedBehaviorSanitizer;
# - VESTRION_SANITIZE=address with VESTRION_FUZZ=ON (clang): the same, plus libFuzzer's coverage,
#   so that one build folder gives both the test program and the fuzz targets under fuzz/ (the
#   coverage hooks cost the tests little and spare CI a second build of every layer);
# - VESTRION_SANITIZE=thread: ThreadSanitizer.
# Included after the build-time tools, so only what the tests and fuzz targets run is instrumented:
# the layers, the programs the tests start and the test program. At -O1 with line tables only, which
# keeps the reports' stacks readable and the build and the run short on a small machine.
# The pinned llama.cpp and ONNX Runtime, GTK and WebKitGTK stay uninstrumented: ASan still checks
# every access our code makes to their memory; TSan sees none of their own synchronisation.
set(VESTRION_SANITIZE "" CACHE STRING "Build with sanitizers: address (ASan + UBSan) or thread (TSan)")
set_property(CACHE VESTRION_SANITIZE PROPERTY STRINGS "" address thread)

set(_sanitizer_compile)
set(_sanitizer_link)
if(VESTRION_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESTRION_FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(NOT VESTRION_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "VESTRION_FUZZ=ON goes with VESTRION_SANITIZE=address (scripts/sanitize.sh configures both)")
  endif()
endif()
if(VESTRION_SANITIZE STREQUAL "address")
  set(_sanitizer_link -fsanitize=address,undefined)
  set(_sanitizer_compile ${_sanitizer_link} -fno-sanitize-recover=all)
  if(VESTRION_FUZZ)
    list(APPEND _sanitizer_compile -fsanitize=fuzzer-no-link)
  endif()
elseif(VESTRION_SANITIZE STREQUAL "thread")
  set(_sanitizer_compile -fsanitize=thread)
  set(_sanitizer_link ${_sanitizer_compile})
elseif(NOT VESTRION_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESTRION_SANITIZE is address, thread or empty, not '${VESTRION_SANITIZE}'")
endif()

# Every program linking the base layer (a build-time tool among them) needs the runtime too;
# src/CMakeLists.txt hands these to whatever links the base layer.
set(VESTRION_SANITIZER_LINK_FLAGS ${_sanitizer_link})
if(_sanitizer_compile)
  add_compile_options(${_sanitizer_compile} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(${_sanitizer_link})
endif()
