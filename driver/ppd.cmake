# The two PPD files. Other parts of the build (the driver package, tests) take them from
# VEL_PPD_FILES; an install puts them where CUPS's driver lister finds them.
set(VEL_PPD_FILES
    ${CMAKE_CURRENT_LIST_DIR}/LV-730QF.ppd
    ${CMAKE_CURRENT_LIST_DIR}/LV-850MK.ppd
    CACHE INTERNAL "The driver's PPD files")
install(FILES ${VEL_PPD_FILES}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ppd/lomvard
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
