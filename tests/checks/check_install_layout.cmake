cmake_minimum_required(VERSION 3.25)
# The install tree holds the two libraries with their soname links and no
# run path, every public header under the path hosts include it by, the
# CMake package and the pkg-config files naming the prefix -- and nothing
# else: no tests, examples or tools; the program with its service files
# only when it is built (this project at the top level).
function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

set(lib "${PREFIX}/${LIBDIR}")
set(inc "${PREFIX}/${INCLUDEDIR}")

# libX.so -> libX.so.SOVERSION -> libX.so.VERSION, the last a real file.
foreach(name kiv ExtensionMgr)
  set(real "lib${name}.so.${VERSION}")
  foreach(link "lib${name}.so" "lib${name}.so.${SOVERSION}")
    if(NOT IS_SYMLINK "${lib}/${link}")
      fail("${lib}/${link} is not a symbolic link")
    endif()
    file(REAL_PATH "${lib}/${link}" target)
    if(NOT target STREQUAL "${lib}/${real}")
      fail("${link} leads to ${target}, not ${real}")
    endif()
  endforeach()
  if(IS_SYMLINK "${lib}/${real}" OR NOT EXISTS "${lib}/${real}")
    fail("${lib}/${real} is missing or a link")
  endif()
  execute_process(COMMAND readelf -d "${lib}/${real}"
                  OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("readelf -d ${real} failed")
  endif()
  if(dyn MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
    fail("${real} carries a run path: ${CMAKE_MATCH_0}")
  endif()
endforeach()

# Every public header, by the path hosts use, plus the generated ones.
file(GLOB kiv_headers RELATIVE "${SOURCE_DIR}/kiv" "${SOURCE_DIR}/kiv/Kiv/*.h")
set(module_headers ExtensionMgr/Export.h ExtensionMgr/ExtensionMgr.h
    ExtensionMgr/attrlog/AttrLog.h ExtensionMgr/generic/Generic.h
    ExtensionMgr/model/Model.h ExtensionMgr/schema/Schema.h)
set(expected_headers ${kiv_headers} ${module_headers} Kiv/Version.h
                     ExtensionMgr/Version.h)
foreach(h ${expected_headers})
  if(NOT EXISTS "${inc}/${h}")
    fail("header ${h} not installed under ${inc}")
  endif()
endforeach()
# Nothing else: private headers stay in the source tree.
file(GLOB_RECURSE installed_headers RELATIVE "${inc}" "${inc}/*.h")
foreach(h ${installed_headers})
  if(NOT h IN_LIST expected_headers)
    fail("header ${h} is installed but is not public")
  endif()
endforeach()

# The version header tells the project version.
file(STRINGS "${inc}/Kiv/Version.h" v REGEX "define KIV_VERSION_STRING")
if(NOT v MATCHES "\"${VERSION}\"")
  fail("Kiv/Version.h says ${v}, the project is ${VERSION}")
endif()

# pkg-config files name the prefix installed into.
foreach(pc kiv ExtensionMgr)
  set(f "${lib}/pkgconfig/${pc}.pc")
  if(NOT EXISTS "${f}")
    fail("${f} not installed")
  endif()
  file(STRINGS "${f}" prefix_line REGEX "^prefix=" ENCODING UTF-8)
  string(REPLACE " " "\\ " pc_prefix "${PREFIX}")
  if(NOT prefix_line STREQUAL "prefix=${pc_prefix}")
    fail("${pc}.pc has ${prefix_line}, installed into ${PREFIX}")
  endif()
  file(STRINGS "${f}" version_line REGEX "^Version:")
  if(NOT version_line STREQUAL "Version: ${VERSION}")
    fail("${pc}.pc has ${version_line}, the project is ${VERSION}")
  endif()
endforeach()

# Nothing else.
set(allowed
  "^${INCLUDEDIR}/(Kiv/[^/]+|ExtensionMgr/.+)\\.h$"
  "^${LIBDIR}/lib(kiv|ExtensionMgr)\\.so(\\.[0-9]+)*$"
  "^${LIBDIR}/cmake/ExtensionMgr/ExtensionMgr[A-Za-z-]*\\.cmake$"
  "^${LIBDIR}/pkgconfig/(kiv|ExtensionMgr)\\.pc$"
  # The program and its service files (the Program component).
  "^${BINDIR}/extmgr$"
  "^lib/systemd/system/extmgr\\.service$"
  "^lib/sysusers\\.d/extmgr\\.conf$"
  "^${MANDIR}/man1/extmgr\\.1$"
  "^${DATADIR}/bash-completion/completions/extmgr$")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}"
     "${PREFIX}/*")
list(LENGTH expected_headers header_count)
set(header_seen 0)
foreach(f ${installed})
  set(ok FALSE)
  foreach(pattern ${allowed})
    if(f MATCHES "${pattern}")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    fail("unexpected file installed: ${f}")
  endif()
  if(f MATCHES "\\.h$")
    math(EXPR header_seen "${header_seen} + 1")
  endif()
endforeach()
if(NOT header_seen EQUAL header_count)
  fail("${header_seen} headers installed, ${header_count} public ones")
endif()
