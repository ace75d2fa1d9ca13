# Checks that LIBRARY has the soname libugpio.so.1. What it exports, against
# its list and the UGPIO_API declarations of its headers, is the Symbols.Ugpio
# test's (tests/symbols).
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
if(NOT headers MATCHES "SONAME +libugpio\\.so\\.1\n")
  message(FATAL_ERROR "soname is not libugpio.so.1:\n${headers}")
endif()
message(STATUS "soname: libugpio.so.1")
