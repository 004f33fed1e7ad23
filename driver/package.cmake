# The driver package (both PPD files and the filter) and the uninstall script, built into
# <build>/Resources, which is "../Resources" from the program's build folder, and installed
# into the program's Resources folder.
include(${CMAKE_CURRENT_LIST_DIR}/package/locations.cmake)
set(VEL_RESOURCES_DIR ${CMAKE_BINARY_DIR}/Resources CACHE INTERNAL "")
set(VEL_PACKAGE_NAME prt.lomvard.drv_1.1_sign.pkg)
set(VEL_INSTALL_APP_DIR ${CMAKE_INSTALL_PREFIX}/lib/velproxyprint)
set(VEL_PACKAGE_PPDS ${CMAKE_CURRENT_LIST_DIR}/LV-730QF.ppd ${CMAKE_CURRENT_LIST_DIR}/LV-850MK.ppd)

set(VEL_PACKAGE_PPD_NAMES "")
foreach(ppd IN LISTS VEL_PACKAGE_PPDS)
  get_filename_component(name ${ppd} NAME)
  string(APPEND VEL_PACKAGE_PPD_NAMES " '${name}'")
endforeach()
vel_configure_script(${CMAKE_CURRENT_LIST_DIR}/package/uninstall_lomvard.sh.in
                     ${VEL_RESOURCES_DIR}/uninstall_lomvard.sh)
install(PROGRAMS ${VEL_RESOURCES_DIR}/uninstall_lomvard.sh DESTINATION lib/velproxyprint/Resources)

set(missing "")
foreach(ppd IN LISTS VEL_PACKAGE_PPDS)
  if(NOT EXISTS ${ppd})
    list(APPEND missing ${ppd})
  endif()
endforeach()
if(NOT TARGET rastertomoreltspl2)
  list(APPEND missing "the filter target rastertomoreltspl2 (component filter)")
endif()
if(missing)
  message(STATUS "driver package not built, missing: ${missing}")
  return()
endif()

set(VEL_PACKAGE_FILE ${VEL_RESOURCES_DIR}/${VEL_PACKAGE_NAME} CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${VEL_PACKAGE_FILE}
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/package-stage -DOUT=${VEL_PACKAGE_FILE}
          -DFILTER=$<TARGET_FILE:rastertomoreltspl2> "-DPPDS=${VEL_PACKAGE_PPDS}"
          -P ${CMAKE_CURRENT_LIST_DIR}/package/make-package.cmake
  DEPENDS ${VEL_PACKAGE_PPDS} rastertomoreltspl2 ${CMAKE_CURRENT_LIST_DIR}/package/make-package.cmake
  COMMENT "Driver package ${VEL_PACKAGE_NAME}"
  VERBATIM)
add_custom_target(driver_package ALL DEPENDS ${VEL_PACKAGE_FILE})
install(FILES ${VEL_PACKAGE_FILE} DESTINATION lib/velproxyprint/Resources)
