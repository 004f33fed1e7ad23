# installer: stand-in for the macOS package installer, for the driver package.
include(${PROJECT_SOURCE_DIR}/driver/package/locations.cmake)
vel_configure_script(${CMAKE_CURRENT_LIST_DIR}/installer.in ${VEL_MACOS_TOOLS_DIR}/installer)
install(PROGRAMS ${VEL_MACOS_TOOLS_DIR}/installer DESTINATION lib/velproxyprint/macos-tools)
