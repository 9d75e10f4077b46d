# cmake --install, in three components that CPack makes into three .deb
# packages (Debian's split of a shared library) and one .tar.gz of all:
#   library  libkvo3-daq-user1        the plug-in, versioned (lib/libkvo3_daq_user.so.1*),
#                                     and a note of the host header it was built against
#   dev      libkvo3-daq-user-dev     the headers, the .so link, the CMake package
#                                     config and a pkg-config file
#   tools    kvo3-daq-user-tools      the stand-in host (its library private in
#                                     lib/kvo3_daq_user/) and driver, the converter, the
#                                     host check, kvo3_batch, the kvo3data package and its
#                                     commands, man pages, bash completion, the demo
#                                     run and the documents
# Each package has its copyright file and changelog in share/doc/PACKAGE/.
include(CMakePackageConfigHelpers)

set(KVO3_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvo3_daq_user)
set(KVO3_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kvo3_daq_user)
# The stand-in's library, a level below, where no ldconfig call is needed.
set(KVO3_STANDIN_LIBDIR ${KVO3_PRIVATE_LIBDIR}/standin)
# Debian's place for Python modules of every Python 3 version.
set(KVO3_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
    "Directory (below the prefix) where the Python packages kvo3data and kvo3batch are installed")
set(KVO3_PKG_LIBRARY libkvo3-daq-user${PROJECT_VERSION_MAJOR})
set(KVO3_PKG_DEV libkvo3-daq-user-dev)
set(KVO3_PKG_TOOLS kvo3-daq-user-tools)
set(for_install ${PROJECT_BINARY_DIR}/for_install)

# ---------------------------------------------------------------- library, dev
install(TARGETS kvo3_daq_user kvo3_host_interface EXPORT kvo3_daq_user_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev)
# The host header this library was built against, beside it.
file(CONFIGURE OUTPUT ${for_install}/host_header CONTENT
"# The host header libkvo3_daq_user.so.${PROJECT_VERSION_MAJOR} was built against.
name ${KVO3_HOST_HEADER}
sha256 ${KVO3_HOST_HEADER_SHA256}
version ${KVO3_PACKAGE_VERSION}
")
install(FILES ${for_install}/host_header DESTINATION ${KVO3_PRIVATE_LIBDIR} COMPONENT library)

# The headers a user of the library includes: the exported declarations and
# the host header they were built against.
install(FILES ${PROJECT_SOURCE_DIR}/user/kvo3_daq_user.h ${KVO3_HOST_DIR}/${KVO3_HOST_HEADER}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo3_daq_user COMPONENT dev)
if(NOT KVO3_HOST_HEADER STREQUAL "kvo3_host.h")
  install(FILES ${PROJECT_BINARY_DIR}/host_forward/kvo3_host.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvo3_daq_user COMPONENT dev)
endif()
install(EXPORT kvo3_daq_user_targets NAMESPACE kvo3:: DESTINATION ${KVO3_CMAKE_DIR}
        FILE kvo3_daq_user-targets.cmake COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvo3_daq_user-config.cmake.in
  ${PROJECT_BINARY_DIR}/kvo3_daq_user-config.cmake INSTALL_DESTINATION ${KVO3_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvo3_daq_user-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvo3_daq_user-config.cmake
              ${PROJECT_BINARY_DIR}/kvo3_daq_user-config-version.cmake
        DESTINATION ${KVO3_CMAKE_DIR} COMPONENT dev)
# pkg-config, relocatable: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH KVO3_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" KVO3_PC_TO_PREFIX "${KVO3_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvo3_daq_user.pc.in ${for_install}/kvo3_daq_user.pc @ONLY)
install(FILES ${for_install}/kvo3_daq_user.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---------------------------------------------------------------- tools
if(TARGET kvo3_standin)
  # The stand-in is no library for others to link: private, unversioned, in
  # its own export set that the config includes when it is installed.
  install(TARGETS kvo3_standin EXPORT kvo3_standin_targets
          LIBRARY DESTINATION ${KVO3_STANDIN_LIBDIR} COMPONENT tools)
  install(EXPORT kvo3_standin_targets NAMESPACE kvo3:: DESTINATION ${KVO3_CMAKE_DIR}
          FILE kvo3_standin-targets.cmake COMPONENT tools)
  install(TARGETS kvo3_standin_run_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/runs/demo.run DESTINATION ${CMAKE_INSTALL_DATADIR}/kvo3_daq_user/runs
          COMPONENT tools)
endif()
if(TARGET kvo3_h5convert)
  install(TARGETS kvo3_h5convert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The host check, looking first for the plug-in where this tree installs it,
# and answering --version with the version and the host header.
set(KVO3_CHECK_SCRIPT ${PROJECT_SOURCE_DIR}/tools/check-host-abi.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KVO3_CHECK_SCRIPT})
file(READ ${KVO3_CHECK_SCRIPT} KVO3_CHECK_TEXT)
set(KVO3_CHECK_INSTALLED "${KVO3_CHECK_TEXT}")
foreach(edit
    "for p in \"$here/../build/libkvo3_daq_user.so\"|for p in \"$here/${KVO3_BIN_TO_LIB}/libkvo3_daq_user.so.${PROJECT_VERSION_MAJOR}\""
    "version=\"(source tree)\"|version=\"${KVO3_PACKAGE_VERSION}\nhost header: ${KVO3_HOST_HEADER} (sha256 ${KVO3_HOST_HEADER_SHA256})\"")
  string(FIND "${edit}" "|" bar)
  string(SUBSTRING "${edit}" 0 ${bar} from)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${edit}" ${bar} -1 to)
  string(REPLACE "${from}" "${to}" edited "${KVO3_CHECK_INSTALLED}")
  if(edited STREQUAL KVO3_CHECK_INSTALLED)
    message(FATAL_ERROR "tools/check-host-abi.sh no longer holds '${from}': update cmake/install.cmake")
  endif()
  set(KVO3_CHECK_INSTALLED "${edited}")
endforeach()
set(kvo3_exe_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${for_install}/kvo3_check_host_abi "${KVO3_CHECK_INSTALLED}")
file(CHMOD ${for_install}/kvo3_check_host_abi PERMISSIONS ${kvo3_exe_perms})
install(PROGRAMS ${for_install}/kvo3_check_host_abi DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The Python packages (the batch tool's modules and kvo3data) and their
# commands: small scripts that find the packages in the Python path, or in
# this tree's own KVO3_PYTHON_DIR wherever the tree lies.
file(RELATIVE_PATH KVO3_BIN_TO_PYTHON /p/${CMAKE_INSTALL_BINDIR} /p/${KVO3_PYTHON_DIR})
set(KVO3_COMMANDS kvo3_check_host_abi)
if(TARGET kvo3_standin_run_installed)
  list(APPEND KVO3_COMMANDS kvo3_standin_run)
endif()
if(TARGET kvo3_h5convert)
  list(APPEND KVO3_COMMANDS kvo3_h5convert)
endif()
foreach(pkg python/kvo3data batch/kvo3batch)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${pkg})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${pkg} DESTINATION ${KVO3_PYTHON_DIR} COMPONENT tools
            FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  endif()
endforeach()
set(KVO3_PYTHON_COMMANDS)
if(EXISTS ${PROJECT_SOURCE_DIR}/batch/kvo3batch)
  list(APPEND KVO3_PYTHON_COMMANDS "kvo3_batch|kvo3batch|cli|main")
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/python/kvo3data)
  list(APPEND KVO3_PYTHON_COMMANDS "kvo3-info|kvo3data|cli|info_main" "kvo3-validate|kvo3data|cli|validate_main"
                                   "kvo3-report|kvo3data|cli|report_main")
endif()
foreach(cmd ${KVO3_PYTHON_COMMANDS})
  string(REPLACE "|" ";" parts "${cmd}")
  list(GET parts 0 KVO3_CMD_NAME)
  list(GET parts 1 KVO3_CMD_PACKAGE)
  list(GET parts 2 KVO3_CMD_MODULE)
  list(GET parts 3 KVO3_CMD_FUNCTION)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/python_command.in ${for_install}/${KVO3_CMD_NAME} @ONLY
                 FILE_PERMISSIONS ${kvo3_exe_perms})
  install(PROGRAMS ${for_install}/${KVO3_CMD_NAME} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  list(APPEND KVO3_COMMANDS ${KVO3_CMD_NAME})
endforeach()

# Man pages of every command, made from its --help and --version by
# help2man (with the hand-written name lines of cmake/man/); where help2man
# is missing, none are made.
find_program(KVO3_HELP2MAN help2man)
find_program(KVO3_GZIP gzip)
if(KVO3_HELP2MAN AND KVO3_GZIP)
  set(man_pages)
  foreach(cmd ${KVO3_COMMANDS})
    if(cmd STREQUAL "kvo3_standin_run")
      set(exe $<TARGET_FILE:kvo3_standin_run>)
    elseif(cmd STREQUAL "kvo3_h5convert")
      set(exe $<TARGET_FILE:kvo3_h5convert>)
    else()
      set(exe ${for_install}/${cmd})
    endif()
    file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/man/names.txt line REGEX "^${cmd} ")
    string(REGEX REPLACE "^${cmd} " "" summary "${line}")
    add_custom_command(OUTPUT ${for_install}/man/${cmd}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${for_install}/man
      COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/python:${PROJECT_SOURCE_DIR}/batch
              ${KVO3_HELP2MAN} --no-info --no-discard-stderr --name=${summary}
              --version-string=${KVO3_PACKAGE_VERSION} --output=${for_install}/man/${cmd}.1 ${exe}
      COMMAND ${KVO3_GZIP} -9nf ${for_install}/man/${cmd}.1
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/man/names.txt
              $<$<STREQUAL:${cmd},kvo3_standin_run>:kvo3_standin_run>
              $<$<STREQUAL:${cmd},kvo3_h5convert>:kvo3_h5convert>
      VERBATIM)
    list(APPEND man_pages ${for_install}/man/${cmd}.1.gz)
  endforeach()
  add_custom_target(kvo3_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
else()
  message(STATUS "help2man or gzip not found: no man pages")
endif()

# Bash completion.
foreach(cmd kvo3_batch kvo3_h5convert)
  if(";${KVO3_COMMANDS};" MATCHES ";${cmd};")
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/completion/${cmd}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
  endif()
endforeach()

file(GLOB KVO3_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${KVO3_DOCS}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

# Each package's copyright file (Debian's machine-readable form of LICENSE)
# and changelog (from CHANGELOG.md, in Debian's form, compressed).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KVO3_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" KVO3_LICENSE_BODY "${KVO3_LICENSE_TEXT}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" KVO3_LICENSE_BODY "${KVO3_LICENSE_BODY}")
set(KVO3_PACKAGE_MAINTAINER "kvo3_daq_user developers <kvo3-daq-user@example.org>"
    CACHE STRING "Maintainer field of the .deb packages")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${for_install}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
             ${PROJECT_SOURCE_DIR}/LICENSE)
foreach(comp library dev tools)
  string(TOUPPER ${comp} COMP)
  set(pkg ${KVO3_PKG_${COMP}})
  set(KVO3_DEB_PACKAGE ${pkg})
  add_custom_command(OUTPUT ${for_install}/debian/${pkg}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DPACKAGE=${pkg}
            -DVERSION=${KVO3_PACKAGE_VERSION} "-DMAINTAINER=${KVO3_PACKAGE_MAINTAINER}"
            -DOUT=${for_install}/debian/${pkg}/changelog -P ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.cmake
    COMMAND ${KVO3_GZIP} -9nf ${for_install}/debian/${pkg}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.cmake VERBATIM)
  add_custom_target(kvo3_changelog_${comp} ALL DEPENDS ${for_install}/debian/${pkg}/changelog.gz)
  install(FILES ${for_install}/copyright ${for_install}/debian/${pkg}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()

# The debug symbols of every installed binary in a separate file each,
# debug/NAME.debug in the build directory (the packages hold the binaries
# stripped; gdb takes the file with symbol-file or debug-file-directory).
find_program(KVO3_OBJCOPY objcopy)
if(KVO3_OBJCOPY)
  set(kvo3_debug_commands)
  set(kvo3_debug_targets)
  foreach(t kvo3_daq_user kvo3_standin kvo3_standin_run_installed kvo3_h5convert)
    if(TARGET ${t})
      list(APPEND kvo3_debug_targets ${t})
      list(APPEND kvo3_debug_commands COMMAND ${KVO3_OBJCOPY} --only-keep-debug $<TARGET_FILE:${t}>
                                              ${PROJECT_BINARY_DIR}/debug/${t}.debug)
    endif()
  endforeach()
  add_custom_target(kvo3_debug_files ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debug ${kvo3_debug_commands}
    DEPENDS ${kvo3_debug_targets} VERBATIM)
endif()

# ---------------------------------------------------------------- packages
set(CPACK_PACKAGE_NAME kvo3-daq-user)
set(CPACK_PACKAGE_VENDOR "the kvo3_daq_user developers")
set(CPACK_PACKAGE_CONTACT "${KVO3_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${KVO3_PACKAGE_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_COMPONENTS_ALL library dev tools)
# The .tar.gz holds the whole installed tree; the .deb packages one component each.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVO3_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries; their debug symbols stay in separate files
# (kvo3_debug_files above).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${KVO3_PKG_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KVO3_PKG_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KVO3_PKG_TOOLS})
# Each package's summary (its first line) and description.
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "DAQ raw-file reader's user plug-in (library)
libkvo3_daq_user is a plug-in for a DAQ raw-file reader: loaded by the
reader, it writes each event of a run as one row of a table (tab-separated
or an HDF5-ready comma layout), with spectra, camera frames and a run
description beside it.

This package holds the shared library and a note of the host header it
was built against.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "DAQ raw-file reader's user plug-in (development files)
libkvo3_daq_user is a plug-in for a DAQ raw-file reader that writes each
event of a run as one row of a table.

This package holds its headers (with the host header it was built
against), the CMake package configuration and a pkg-config file.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "DAQ raw-file reader's user plug-in (stand-in host and tools)
Tools around libkvo3_daq_user, a plug-in for a DAQ raw-file reader:
kvo3_standin_run, a stand-in host that runs the plug-in over a run file;
kvo3_h5convert, the plug-in's table to an HDF5 file; kvo3_batch, many
runs on this machine or a Slurm cluster, joined; kvo3-info, kvo3-validate,
kvo3-report and the Python package kvo3data, which read, check and report
on the HDF5 files; kvo3_check_host_abi, which names the host symbols a
host lacks.")

set(kvo3_exact "(= ${KVO3_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KVO3_PKG_LIBRARY} ${kvo3_exact}")
# The driver loads the plug-in; the Python tools import h5py and numpy, and
# pandas, xarray, matplotlib and dask where a command asks for them.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${KVO3_PKG_LIBRARY} ${kvo3_exact}, python3, python3-h5py, python3-numpy")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "python3-pandas, python3-matplotlib, python3-xarray, python3-dask")
# shlibs for the library, and ldconfig run by trigger when it is installed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# CPack writes a postinst and postrm that call ldconfig unless the package
# brings its own: these do nothing else.
file(WRITE ${for_install}/debian/triggers "activate-noawait ldconfig\n")
foreach(script postinst postrm)
  file(WRITE ${for_install}/debian/${script}
       "#!/bin/sh\n# ldconfig runs by the trigger (triggers).\nset -e\nexit 0\n")
endforeach()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${for_install}/debian/triggers ${for_install}/debian/postinst
    ${for_install}/debian/postrm)
# The packages' library dependencies (libstdc++, HDF5 for the converter)
# come from dpkg-shlibdeps when it is there.
find_program(KVO3_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KVO3_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()
include(CPack)
