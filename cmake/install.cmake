# Installation: the shared library with its versioned SONAME, the public
# header, a CMake package (find_package(sphkern) gives sphkern::sphkern) and
# a pkg-config file.  Both package files locate the installed tree relative
# to themselves, so `cmake --install build --prefix DIR` works for any DIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SPHKERN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/sphkern
    CACHE STRING "Where the CMake package files of sphkern are installed")
set(SPHKERN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Where sphkern.pc is installed")

# The library is made from sphkern_objects' objects (not linked against the
# object library) and links m privately, so the exported target carries
# only the library file, its SONAME and the include directory (the
# target's $<INSTALL_INTERFACE:include>).
set_target_properties(sphkern PROPERTIES EXPORT_NAME sphkern)
install(TARGETS sphkern EXPORT sphkernTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          NAMELINK_COMPONENT Development
          COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/sphkern.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT sphkernTargets
  NAMESPACE sphkern::
  DESTINATION ${SPHKERN_INSTALL_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/sphkernConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sphkernConfig.cmake
  INSTALL_DESTINATION ${SPHKERN_INSTALL_CMAKEDIR})
# The SONAME changes with the major version, so any 0.x satisfies a request
# for 0.y with y <= x.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/sphkernConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/sphkernConfig.cmake
  ${PROJECT_BINARY_DIR}/sphkernConfigVersion.cmake
  DESTINATION ${SPHKERN_INSTALL_CMAKEDIR} COMPONENT Development)

# pkg-config: prefix is found from the .pc file's own folder when the two
# install folders are relative to the prefix, else written out in full.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(SPHKERN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(SPHKERN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${SPHKERN_INSTALL_PKGCONFIGDIR}")
  set(SPHKERN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH SPHKERN_PC_UP "/sphkern-root/${SPHKERN_INSTALL_PKGCONFIGDIR}" "/sphkern-root")
  string(REGEX REPLACE "/$" "" SPHKERN_PC_UP "${SPHKERN_PC_UP}")
  set(SPHKERN_PC_PREFIX "\${pcfiledir}/${SPHKERN_PC_UP}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/sphkern.pc.in
               ${PROJECT_BINARY_DIR}/sphkern.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sphkern.pc
  DESTINATION ${SPHKERN_INSTALL_PKGCONFIGDIR} COMPONENT Development)
