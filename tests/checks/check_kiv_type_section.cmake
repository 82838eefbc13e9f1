cmake_minimum_required(VERSION 3.25)
# `readelf -p .kiv.type` on the module lists exactly the ten qualified type
# names, in this order.
set(expected
  "Extension::Status"
  "Extension::Info"
  "Extension::InfoKey"
  "Extension::Rpm"
  "Extension::Config"
  "Extension::InstallationConfig"
  "Extension::Status::InitializationStatus"
  "Extension::Info::Format"
  "Extension::Info::Status"
  "Extension::Info::Presence")

if(NOT READELF)
  message(FATAL_ERROR "no readelf given (${READELF}): install binutils or llvm")
endif()
execute_process(COMMAND ${READELF} -p .kiv.type ${MODULE}
                OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR err MATCHES "was not dumped|not found|could not find")
  message(FATAL_ERROR "${READELF} -p .kiv.type failed on ${MODULE}:\n${err}")
endif()

# GNU readelf writes "  [    12]  Extension::Info", llvm-readelf one space
# after the bracket: any run of blanks separates offset and text.
string(REGEX MATCHALL "\\[ *[0-9a-f]+\\] +[^\n]+" lines "${text}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^\\[ *[0-9a-f]+\\] +" "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "section .kiv.type lists\n  ${names}\nexpected\n  ${expected}\n${text}")
endif()
