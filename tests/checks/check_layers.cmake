cmake_minimum_required(VERSION 3.25)
# The module's rooms in layers, lowest first; a file includes only from
# its own room or from a lower layer, never from a room beside or above
# it. Files at the module's top sit in the layer the table gives them.
set(layer_schema 0)
set(layer_model 1)
set(layer_attrlog 2)
set(layer_generic 2)
set(layer_types 3)
set(top_Export.h schema)
set(top_Version.cpp schema)
set(top_Version.h schema)
set(top_ExtensionMgr.h types)

function(room_of path out)
  if(path MATCHES "^ExtensionMgr/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^ExtensionMgr/([^/]+)$")
    set(${out} "${top_${CMAKE_MATCH_1}}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/ExtensionMgr/*.h" "${SOURCE_DIR}/ExtensionMgr/*.cpp")
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
set(faults)
layer_faults("${files}" "^#include \"ExtensionMgr/" faults)
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that do not point down:\n  ${text}")
endif()
