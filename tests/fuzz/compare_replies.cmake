# Runs a fuzz target over its corpus with its replies logged and compares
# the log with the kept one.
set(ENV{TALLIX_REPLY_LOG} ${GOT})
execute_process(COMMAND ${PROG} ${CORPUS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROG} failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WANT} ${GOT} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "replies differ from ${WANT}: see ${GOT}")
endif()
