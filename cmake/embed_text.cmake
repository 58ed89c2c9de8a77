# Writes the text of IN into OUT as one C++ raw string literal, so that a
# file users copy (the default redaction rules) is also what the program
# holds, from one source.
file(READ "${IN}" text)
set(delimiter "quorvane_text")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing sequence")
endif()
file(WRITE "${OUT}.tmp" "R\"${delimiter}(${text})${delimiter}\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
