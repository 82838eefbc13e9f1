# Install rules: the two libraries with their soname links, the headers as
# hosts include them, the CMake package ExtensionMgr (imported targets
# ExtensionMgr::ExtensionMgr and ExtensionMgr::kiv) and the pkg-config files
# ExtensionMgr.pc and kiv.pc. Installed libraries get no run path: CMake
# drops the build tree's when it installs them.
include(CMakePackageConfigHelpers)

set(EXTMGR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ExtensionMgr)

install(TARGETS kiv ExtensionMgr EXPORT ExtensionMgrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT Development
  FILE_SET generated DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT Development)

install(EXPORT ExtensionMgrTargets NAMESPACE ExtensionMgr::
        DESTINATION ${EXTMGR_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ExtensionMgrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ExtensionMgrConfig.cmake
  INSTALL_DESTINATION ${EXTMGR_CMAKE_DIR})
# The sonames stay .so.0 across 0.x, so any 0.x satisfies a request for 0.y
# with y not above x.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/ExtensionMgrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ExtensionMgrConfig.cmake
              ${PROJECT_BINARY_DIR}/package/ExtensionMgrConfigVersion.cmake
        DESTINATION ${EXTMGR_CMAKE_DIR} COMPONENT Development)

# pkg-config files name the prefix installed into, which `cmake --install
# --prefix` decides only then: the templates are filled at configure time
# with everything else and finished by the install step.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(EXTMGR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(EXTMGR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(EXTMGR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(EXTMGR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(EXTMGR_PC_PREFIX "@prefix@")  # left for the install step
set(EXTMGR_PC_STAGE ${PROJECT_BINARY_DIR}/pkgconfig)
foreach(pc kiv ExtensionMgr)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in
                 ${EXTMGR_PC_STAGE}/${pc}.pc.in @ONLY)
endforeach()
install(CODE "set(EXTMGR_PC_STAGE \"${EXTMGR_PC_STAGE}\")
set(EXTMGR_PC_DIR \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
        COMPONENT Development)
install(CODE [[
# One staging folder per prefix: installs into two prefixes may run at once.
string(MD5 stage "${CMAKE_INSTALL_PREFIX}")
set(stage "${EXTMGR_PC_STAGE}/${stage}")
foreach(pc kiv ExtensionMgr)
  # pkg-config splits its fields at spaces; a backslash keeps one.
  string(REPLACE " " "\\ " prefix "${CMAKE_INSTALL_PREFIX}")
  configure_file("${EXTMGR_PC_STAGE}/${pc}.pc.in" "${stage}/${pc}.pc" @ONLY)
  if(IS_ABSOLUTE "${EXTMGR_PC_DIR}")
    set(dest "${EXTMGR_PC_DIR}")
  else()
    set(dest "${CMAKE_INSTALL_PREFIX}/${EXTMGR_PC_DIR}")
  endif()
  file(INSTALL "${stage}/${pc}.pc" DESTINATION "${dest}")
endforeach()
]] COMPONENT Development)
