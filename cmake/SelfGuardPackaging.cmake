# Debian packages from the same install rules, split as Debian splits a library: the versioned
# module (runtime), what building against it takes (dev), the reference host library with its
# headers (host) and the programs of a run (tools). Their dependencies on the distribution's
# libraries come from dpkg-shlibdeps; those between them are exact versions.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrum-selfguard)
set(CPACK_PACKAGE_VENDOR Ostrum)
set(CPACK_PACKAGE_CONTACT "Ostrum self-protection team <selfguard@ostrum.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev host tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found in the build tree; the packages that hold them are named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libostrumselfguard${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Self-protection module of the Ostrum host security agent
libostrumSelfGuard.so, the module the agent daemon loads: it installs and supervises the \
protection driver and reports tamper attempts to the management server.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libostrumselfguard-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime host)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Ostrum self-protection module: development files
Headers, CMake package (find_package(ostrumSelfGuard)) and pkg-config file for hosts that \
embed the self-protection module.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME ostrum-reference-host)
set(CPACK_DEBIAN_HOST_DESCRIPTION "Ostrum reference host services for the self-protection module
libzyn.so and its headers: the host services the module reaches, as the reference agent \
provides them. The headers are used with libostrumselfguard-dev, which holds the singleton \
base they share with the module.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ostrum-selfguard-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime host)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Ostrum self-protection module: the programs of a local run
The reference agent Braxell (also the uninstall program), ostrum-console, \
ostrum-driver-server, ostrum-certs (a run's certificate authority), the emulated driver \
quorvane-emu with its preload library, and the eBPF loaders.")

include(CPack)
