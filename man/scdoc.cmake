# Writes the manual page OUT from its scdoc source IN, for the build:
#   cmake -DSCDOC=... -DIN=... -DOUT=... -P scdoc.cmake
# Through a temporary file, so that a failed run leaves no page that looks up to date.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${IN}" OUTPUT_FILE "${OUT}.tmp"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "scdoc ${IN}: ${errors}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
