# vestrion_stored_texts(TARGET SYMBOL FILES...)
# Adds to TARGET a generated source defining `vestrion::SYMBOL` (an array of StoredText, one block
# per file, in the order given) and `vestrion::SYMBOL_count`. Editing a text file is all it takes to
# change a built-in text; the program holds only the scrambled bytes.
function(vestrion_stored_texts target symbol)
  set(files ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/generated/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND scramble-texts ${source} ${symbol} ${files}
    DEPENDS scramble-texts ${files}
    COMMENT "Scrambling ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()
