# Installation: the library, its public headers, a CMake package
# (imagingConfig.cmake, imagingConfigVersion.cmake, imagingTargets.cmake with
# imaging::imaging) and imaging.pc; the programs go into bin/.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(IE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/imaging)

install(TARGETS imaging EXPORT imagingTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT imagingTargets NAMESPACE imaging:: DESTINATION ${IE_CMAKE_INSTALL_DIR})

# A static library brings its private dependencies to the consumer's link,
# so the package must find them; a shared one has them recorded itself.
get_target_property(IE_LIBRARY_TYPE imaging TYPE)
if(IE_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(IE_STATIC_LIBRARY ON)
else()
  set(IE_STATIC_LIBRARY OFF)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/imagingConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/imagingConfig.cmake
                              INSTALL_DESTINATION ${IE_CMAKE_INSTALL_DIR})
# Before 1.0 a minor release may break the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/imagingConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/imagingConfig.cmake ${PROJECT_BINARY_DIR}/imagingConfigVersion.cmake
        DESTINATION ${IE_CMAKE_INSTALL_DIR})

# imaging.pc finds its prefix from its own place, so the installed tree can
# move (cmake --install --prefix P works without reconfiguring).
file(RELATIVE_PATH IE_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" IE_PC_UP "${IE_PC_UP}")
set(IE_PC_PREFIX "\${pcfiledir}/${IE_PC_UP}")
set(IE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(IE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(IE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(IE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(IE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
endif()
set(IE_PC_LIBS_PRIVATE "-pthread")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND IE_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/imaging.pc.in ${PROJECT_BINARY_DIR}/imaging.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/imaging.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(program loadtest ieconvert)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(BUILD_SHARED_LIBS)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
  endif()
endforeach()

# The programs' manual pages (cmake/manpages.cmake).
if(TARGET manpages)
  install(FILES ${IE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
