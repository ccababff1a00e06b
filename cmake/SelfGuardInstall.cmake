# The module as a host team installs it: the shared library with its SONAME (runtime), and what
# building against it takes (dev): the public headers, the link name, a CMake package and a
# pkg-config file. The platform folders install the reference host and the tools of a run.
include(CMakePackageConfigHelpers)

# What a host needs to construct and drive the module and to write its uninstall program,
# with everything they include; each keeps its folder.
set(SELFGUARD_PUBLIC_HEADERS
  module/ModuleSelfGuard.h
  kernel/KGuard.h
  kernel/DriverSecGuard.h
  events/KernelEvent.h
  SelfGuardUtil/FileReadLimit.h
  state/Export.h
  state/Singleton.h)
foreach(header IN LISTS SELFGUARD_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${SELFGUARD_INSTALL_INCLUDEDIR}/${folder} COMPONENT dev)
endforeach()

install(TARGETS ostrumSelfGuard EXPORT ostrumSelfGuardTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(EXPORT ostrumSelfGuardTargets NAMESPACE ostrumSelfGuard::
  DESTINATION ${SELFGUARD_INSTALL_CMAKEDIR} COMPONENT dev)

set(SELFGUARD_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
configure_package_config_file(cmake/ostrumSelfGuardConfig.cmake.in
  ${SELFGUARD_PACKAGE_DIR}/ostrumSelfGuardConfig.cmake
  INSTALL_DESTINATION ${SELFGUARD_INSTALL_CMAKEDIR}
  NO_SET_AND_CHECK_MACRO)
# The SONAME carries the major version; a host built against 1.x runs with any 1.y.
write_basic_package_version_file(${SELFGUARD_PACKAGE_DIR}/ostrumSelfGuardConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${SELFGUARD_PACKAGE_DIR}/ostrumSelfGuardConfig.cmake
  ${SELFGUARD_PACKAGE_DIR}/ostrumSelfGuardConfigVersion.cmake
  DESTINATION ${SELFGUARD_INSTALL_CMAKEDIR} COMPONENT dev)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The pkg-config file names the prefix it is installed under (cmake --install --prefix, or the
# package's /usr), so it is written when installing, not when configuring.
install(CODE "
  set(SELFGUARD_INSTALL_INCLUDEDIR [[${SELFGUARD_INSTALL_INCLUDEDIR}]])
  set(SELFGUARD_INSTALL_HOST_INCLUDEDIR [[${SELFGUARD_INSTALL_HOST_INCLUDEDIR}]])
  set(CMAKE_INSTALL_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ostrumSelfGuard.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/ostrumSelfGuard.pc.in]] \"\${pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
" COMPONENT dev)
