cmake_minimum_required(VERSION 3.25)
# Runs PROGRAM and compares what it prints with the file EXPECTED.
if(NOT EXISTS "${EXPECTED}")
  message(FATAL_ERROR "no expected output ${EXPECTED}")
endif()
execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}; it printed\n${out}")
endif()
file(READ "${EXPECTED}" expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed\n${out}\nexpected (${EXPECTED})\n"
                      "${expected}")
endif()
