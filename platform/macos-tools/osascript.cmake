# osascript: runs the program's privileged shell commands and opens the Bluetooth settings.
add_executable(osascript ${CMAKE_CURRENT_LIST_DIR}/osascript.cpp)
set_target_properties(osascript PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VEL_MACOS_TOOLS_DIR})
install(TARGETS osascript DESTINATION lib/velproxyprint/macos-tools)
