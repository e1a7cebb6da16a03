# Included by the read-back scripts: runs EXE (under EMULATOR) with ARGS, TITLE_ENV, ENV and RUN_ENV, and fails
# unless it exits 0. Leaves its standard error in `err`.
set(run ${EMULATOR} ${EXE} ${ARGS})
list(FILTER run EXCLUDE REGEX "^$")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${TITLE_ENV} ${ENV} ${RUN_ENV} ${run}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "exit code ${code}\n--- stdout ---\n${out}--- stderr ---\n${err}")
endif()
