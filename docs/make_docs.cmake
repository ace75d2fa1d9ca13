# gi-docgen check, then generate; any warning or error of check's report
# fails (its INFO lines do not).
execute_process(COMMAND ${GI_DOCGEN} check --config=${CONFIG} --add-include-path=${GIR_DIR} ${GIR}
                OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR report MATCHES "WARNING|ERROR|CRITICAL")
  message(FATAL_ERROR "gi-docgen check:\n${report}")
endif()
file(REMOVE_RECURSE ${OUTPUT})
execute_process(COMMAND ${GI_DOCGEN} generate --quiet --fatal-warnings --config=${CONFIG}
                        --add-include-path=${GIR_DIR} --content-dir=${CONTENT_DIR} --output-dir=${OUTPUT} ${GIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gi-docgen generate failed")
endif()
file(TOUCH ${STAMP})
