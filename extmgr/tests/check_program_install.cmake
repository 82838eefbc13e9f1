cmake_minimum_required(VERSION 3.25)
# Installs the program's component with the libraries into an empty PREFIX
# and checks what a packaged service needs: the program runs from there
# and says its version, the unit starts it by that path, the manual page,
# the group of readers and a bash completion that completes.
function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
foreach(component Runtime Program)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
            --component ${component}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    fail("cmake --install --component ${component} failed (${rc})")
  endif()
endforeach()

set(bin "${PREFIX}/${BINDIR}/extmgr")
set(unit "${PREFIX}/lib/systemd/system/extmgr.service")
set(man "${PREFIX}/${MANDIR}/man1/extmgr.1")
set(completion "${PREFIX}/${DATADIR}/bash-completion/completions/extmgr")
set(sysusers "${PREFIX}/lib/sysusers.d/extmgr.conf")
foreach(f "${bin}" "${unit}" "${man}" "${completion}" "${sysusers}")
  if(NOT EXISTS "${f}")
    fail("${f} not installed")
  endif()
endforeach()

# Run from the prefix, away from the build tree's libraries.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
                        "${bin}" --version
                OUTPUT_VARIABLE said RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT said STREQUAL "extmgr ${VERSION}\n")
  fail("${bin} --version: ${rc}: ${said}")
endif()
execute_process(COMMAND readelf -d "${bin}" OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "RUNPATH[^\n]*\\$ORIGIN/\\.\\./${LIBDIR}")
  fail("${bin} does not find its libraries beside it")
endif()

file(READ "${unit}" text)
foreach(line
    "ExecStart=${PREFIX}/${BINDIR}/extmgr agent --socket /run/extmgr/extmgr.sock --state-dir /var/lib/extmgr --install-root /"
    "RuntimeDirectory=extmgr" "StateDirectory=extmgr" "Group=extmgr")
  string(FIND "${text}" "${line}\n" at)
  if(at LESS 0)
    fail("${unit} lacks ${line}")
  endif()
endforeach()
file(READ "${man}" text)
if(NOT text MATCHES "^\\.TH EXTMGR 1 \"\" \"extmgr ${VERSION}\"")
  fail("${man} does not start with its title line for ${VERSION}")
endif()
# The page is well-formed where groff can tell.
find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -ww -z "${man}"
                  ERROR_VARIABLE said RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT said STREQUAL "")
    fail("groff finds faults in ${man}: ${said}")
  endif()
endif()
file(READ "${sysusers}" text)
if(NOT text MATCHES "\ng extmgr - -\n")
  fail("${sysusers} does not make the group extmgr")
endif()

# The completion completes commands and a command's options, without the
# bash-completion package: its helper is stood in for.
find_program(BASH bash REQUIRED)
foreach(case "ins|install" "show --fu|--full" "agent --log|--log-level")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 typed)
  list(GET case 1 want)
  execute_process(COMMAND "${BASH}" -c "
_init_completion() { words=(extmgr ${typed}); cword=$(( \${#words[@]} - 1 ));
  cur=\${words[cword]}; prev=\${words[cword-1]}; }
_filedir() { :; }
source '${completion}'
_extmgr
printf '%s\\n' \"\${COMPREPLY[@]}\""
    OUTPUT_VARIABLE said RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT said MATCHES "(^|\n)${want}\n")
    fail("completing 'extmgr ${typed}' gave: ${said}")
  endif()
endforeach()
