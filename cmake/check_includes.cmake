# cmake -DDIR=<folder> -DSTAMP=<file> -P check_includes.cmake
# Fails when a file of the folder includes by a relative or absolute path, which could climb out
# of its layer past the include roots (cmake/layers.cmake).
file(GLOB files ${DIR}/*.h ${DIR}/*.cpp)
set(found "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\.|/)")
  foreach(line IN LISTS lines)
    string(APPEND found "\n  ${file}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Include other layers by their folder (\"models/...\"), not by a relative or absolute path:${found}")
endif()
file(TOUCH ${STAMP})
