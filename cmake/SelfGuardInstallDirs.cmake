# Where an installed prefix keeps what the build makes. The folders follow GNUInstallDirs, so a
# package lands where its distribution expects it; they are relative, so one build installs
# into any prefix.
include(GNUInstallDirs)

# The module's headers keep their folders ("module/ModuleSelfGuard.h"); the host's headers,
# which the module's include by bare name, have a folder of their own.
set(SELFGUARD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ostrumSelfGuard)
set(SELFGUARD_INSTALL_HOST_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zyn)
set(SELFGUARD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrumSelfGuard)
# What a run loads by path instead of linking it (the preload driver, the eBPF loaders), laid
# out as the build tree's lib/ so a run copies from either the same way.
set(SELFGUARD_INSTALL_RUNDIR ${CMAKE_INSTALL_LIBDIR}/ostrumSelfGuard)

# An installed binary finds the module and the host library in the prefix's library folder,
# wherever the prefix lies; the build tree keeps its own absolute run path.
function(selfguard_install_rpath target destination)
  file(RELATIVE_PATH to_libdir /${destination} /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" rpath "$ORIGIN/${to_libdir}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

# A program of a run: into the prefix's bin/, finding the prefix's libraries.
function(selfguard_install_program target)
  selfguard_install_rpath(${target} ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endfunction()
