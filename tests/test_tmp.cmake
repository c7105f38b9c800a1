# cmake -DMODE=setup|cleanup -DDIR=<folder> -P test_tmp.cmake
# The temporary folder of a test run (TMPDIR of every test). setup empties it; cleanup removes it
# with whatever a test left there, and fails naming what tests should have removed themselves.
if(MODE STREQUAL "setup")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  return()
endif()
file(GLOB left RELATIVE ${DIR} ${DIR}/vestrion-*)
file(REMOVE_RECURSE ${DIR})
if(left)
  string(REPLACE ";" ", " left "${left}")
  message(FATAL_ERROR "tests left these in their temporary folder: ${left}")
endif()
