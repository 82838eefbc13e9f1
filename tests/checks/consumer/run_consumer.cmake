cmake_minimum_required(VERSION 3.25)
# Configures, builds and runs the consumer project in MODE (see
# CMakeLists.txt beside this file) in a fresh build directory.
file(REMOVE_RECURSE "${BINARY}")

set(args -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
    -DMODE=${MODE} -DEXPECTED_VERSION=${VERSION}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${FLAGS}")
if(MODE STREQUAL "package")
  list(APPEND args "-DCMAKE_PREFIX_PATH=${PREFIX}"
       "-DEXPECTED_LIBDIR=${PREFIX}/${LIBDIR}"
       "-DINSTALLED_INCLUDEDIR=${PREFIX}/${INCLUDEDIR}")
elseif(MODE STREQUAL "pkgconfig")
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config not found: install pkgconf")
  endif()
  # Only the test install: nothing from the machine's own search path.
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
  list(APPEND args "-DPKG_CONFIG_EXECUTABLE=${PKG_CONFIG}"
       "-DEXPECTED_LIBDIR=${PREFIX}/${LIBDIR}")
elseif(MODE STREQUAL "subdirectory")
  # GoogleTest and Google Benchmark made unfindable: the libraries alone
  # must not need them.
  list(APPEND args "-DEXTMGR_SOURCE_DIR=${PROJECT_SOURCE}"
       -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
       -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
endfunction()

run("${CMAKE_COMMAND}" ${args})
# cmake --build takes CMAKE_BUILD_PARALLEL_LEVEL from the environment.
set(jobs)
if(NOT DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs --parallel 2)
endif()
run("${CMAKE_COMMAND}" --build "${BINARY}" ${jobs})
# The host loads the installed libraries by the run path CMake gave it; a
# library path from the environment must not stand in for that.
unset(ENV{LD_LIBRARY_PATH})
run("${BINARY}/host")
