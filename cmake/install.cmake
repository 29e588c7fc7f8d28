# What `cmake --install` gives a host or a child executable: the public headers, the shared
# library (with its import library on Windows) and a CMake package exporting
# PeltoMultiProcess::PeltoMultiProcess, plus a pkg-config file on Linux. Nothing of src/ is
# needed to build against it.
include(CMakePackageConfigHelpers)

# The test hooks make the library fail platform calls on request, also from an environment
# variable; a library that carries them is not one to give to users.
if(PELTO_FAULT_INJECTION)
  install(CODE "message(FATAL_ERROR \"This build carries the test hooks (PELTO_FAULT_INJECTION=ON); \
install from a build configured with -DPELTO_BUILD_TESTS=OFF, or -DPELTO_FAULT_INJECTION=OFF.\")")
endif()

set(_pelto_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/PeltoMultiProcess)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pelto
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(TARGETS PeltoMultiProcess EXPORT PeltoMultiProcessTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT PeltoMultiProcessTargets
  NAMESPACE PeltoMultiProcess::
  DESTINATION ${_pelto_package_dir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/PeltoMultiProcessConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/PeltoMultiProcessConfig.cmake
  INSTALL_DESTINATION ${_pelto_package_dir})
# 0.x releases promise nothing across minor versions, hence SameMinorVersion.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/PeltoMultiProcessConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/PeltoMultiProcessConfig.cmake
  ${PROJECT_BINARY_DIR}/package/PeltoMultiProcessConfigVersion.cmake
  DESTINATION ${_pelto_package_dir})

if(NOT WIN32)
  file(RELATIVE_PATH PELTO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" PELTO_PC_TO_PREFIX "${PELTO_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/PeltoMultiProcess.pc.in
    ${PROJECT_BINARY_DIR}/package/PeltoMultiProcess.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/PeltoMultiProcess.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
