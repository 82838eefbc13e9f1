cmake_minimum_required(VERSION 3.25)
# The framework's rooms in layers, lowest first. A source in
# kiv/src/<room>/ is in that room; a public header in the room the table
# below gives it. A file includes only from its own room or from a lower
# layer; rooms of one layer stand side by side and include nothing of each
# other. The framework includes nothing of the module.
set(layer_base 0)
set(layer_text 1)
set(layer_containers 1)
set(layer_core 2)
set(layer_registry 3)
set(layer_attrlog 4)
set(layer_generic 5)
set(layer_transport 5)

set(rooms
  base Types Export ScopeExit BitReverse Ptr String Exception
  text Text
  containers HashMap RbTreeMap
  core Entity Collection EntityFrame List Dir Activity Version
  registry KivType Declarations
  attrlog ByteConnection NboAttrLog MsgChannel ReactorTable StreamAdapter
          Demuxer Digest
  generic GenericIf Dump Reference
  transport EventLoop SocketConnection)
set(room "")
foreach(word ${rooms})
  if(DEFINED layer_${word})
    set(room ${word})
  else()
    set(header_${word} ${room})
  endif()
endforeach()

function(room_of path out)
  if(path MATCHES "^kiv/src/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^(kiv/)?Kiv/([^/]+)\\.h$")
    set(${out} "${header_${CMAKE_MATCH_2}}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/kiv/Kiv/*.h" "${SOURCE_DIR}/kiv/src/*.h"
     "${SOURCE_DIR}/kiv/src/*.cpp")
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
set(faults)
layer_faults("${files}" "^#include \"(Kiv|ExtensionMgr)/" faults)
# A source named after a public header sits in that header's room.
foreach(f ${files})
  room_of("${f}" from)
  if(f MATCHES "^kiv/src/[^/]+/([^/]+)\\.cpp$")
    set(named "${header_${CMAKE_MATCH_1}}")
    if(NOT named STREQUAL "" AND NOT named STREQUAL from)
      list(APPEND faults
           "${f} (${from}) implements Kiv/${CMAKE_MATCH_1}.h (${named})")
    endif()
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "the framework's layers do not hold:\n  ${text}")
endif()
