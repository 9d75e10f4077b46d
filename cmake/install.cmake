# cmake --install: the library (versioned) and the stand-in host library in
# lib/, the driver, the converter, the batch tool and the host check in bin/,
# the headers in include/kvo3_daq_user/, the demo run in share/kvo3_daq_user/,
# the documents in share/doc/kvo3_daq_user/, and a package configuration for
# find_package(kvo3_daq_user). CPack makes a .deb and a .tar.gz of the same.
include(CMakePackageConfigHelpers)

set(KVO3_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvo3_daq_user)
# The headers a user of the library includes: the exported declarations and
# the host header they were built against.
set(KVO3_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/user/kvo3_daq_user.h)

install(TARGETS kvo3_daq_user kvo3_standin kvo3_host_interface
        EXPORT kvo3_daq_user_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kvo3_standin_run_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KVO3_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo3_daq_user)
install(FILES ${KVO3_HOST_DIR}/${KVO3_HOST_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo3_daq_user)
if(NOT KVO3_HOST_HEADER STREQUAL "kvo3_host.h")
  install(FILES ${CMAKE_BINARY_DIR}/host_forward/kvo3_host.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo3_daq_user)
endif()
if(TARGET kvo3_h5convert)
  install(TARGETS kvo3_h5convert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/batch/kvo3_batch)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/batch/kvo3_batch DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Its modules, found from the script's own path (bin/../share/kvo3_daq_user/batch).
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/batch/kvo3batch
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kvo3_daq_user/batch
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()
# The host check, looking first for the plug-in where this tree installs it.
set(KVO3_CHECK_SCRIPT ${CMAKE_SOURCE_DIR}/tools/check-host-abi.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KVO3_CHECK_SCRIPT})
file(READ ${KVO3_CHECK_SCRIPT} KVO3_CHECK_TEXT)
string(REPLACE "for p in \"$here/../build/libkvo3_daq_user.so\""
       "for p in \"$here/${KVO3_BIN_TO_LIB}/libkvo3_daq_user.so.${PROJECT_VERSION_MAJOR}\""
       KVO3_CHECK_INSTALLED "${KVO3_CHECK_TEXT}")
if(KVO3_CHECK_INSTALLED STREQUAL KVO3_CHECK_TEXT)
  message(FATAL_ERROR "tools/check-host-abi.sh: its list of plug-in places has changed; update cmake/install.cmake")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/for_install/kvo3_check_host_abi "${KVO3_CHECK_INSTALLED}")
install(PROGRAMS ${CMAKE_BINARY_DIR}/for_install/kvo3_check_host_abi DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/runs/demo.run DESTINATION ${CMAKE_INSTALL_DATADIR}/kvo3_daq_user/runs)
file(GLOB KVO3_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${KVO3_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT kvo3_daq_user_targets NAMESPACE kvo3:: DESTINATION ${KVO3_CMAKE_DIR}
        FILE kvo3_daq_user-targets.cmake)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kvo3_daq_user-config.cmake.in
  ${CMAKE_BINARY_DIR}/kvo3_daq_user-config.cmake INSTALL_DESTINATION ${KVO3_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kvo3_daq_user-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kvo3_daq_user-config.cmake
              ${CMAKE_BINARY_DIR}/kvo3_daq_user-config-version.cmake
        DESTINATION ${KVO3_CMAKE_DIR})

# ---------------------------------------------------------------- packages
set(CPACK_PACKAGE_NAME kvo3-daq-user)
set(CPACK_PACKAGE_VENDOR "kvo3_daq_user developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "User plug-in for the DAQ raw-file reader, with a stand-in host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(KVO3_PACKAGE_MAINTAINER "kvo3_daq_user developers <kvo3-daq-user@localhost>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVO3_PACKAGE_MAINTAINER}")
# The package's library dependencies (libstdc++, HDF5 for the converter)
# come from dpkg-shlibdeps when it is there.
find_program(KVO3_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KVO3_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
