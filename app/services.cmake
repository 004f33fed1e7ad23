# The translation facade links libvelresource at load time. The program finds it in
# ../Frameworks beside its executable, as in the install layout; in the build tree CMake's
# own build rpath names the library's folder as well.
if(NOT TARGET velresource)
  add_subdirectory(${CMAKE_SOURCE_DIR}/platform/velresource ${CMAKE_BINARY_DIR}/app-velresource)
endif()
target_link_libraries(velapp PUBLIC velresource)

if(TARGET VelProxyPrint)
  set_target_properties(VelProxyPrint PROPERTIES
    BUILD_RPATH "\$ORIGIN/../Frameworks"
    INSTALL_RPATH "\$ORIGIN/../Frameworks")
endif()
