# The Bluetooth stand-ins: blueutil (built beside the program), system_profiler and open.
# Their build folders must not take the tools' own names, since the tools land in this folder.
foreach(tool blueutil system_profiler open)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/${tool} ${CMAKE_CURRENT_BINARY_DIR}/${tool}.dir)
endforeach()
