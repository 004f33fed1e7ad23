# The install layout, shared by the install rules and the uninstall script. Below the prefix:
# lib/velproxyprint (the program's folder, laid out as the macOS bundle), <datadir>/ppd/lomvard
# (the PPD files, for CUPS's driver lister) and the filter in lib/cups/filter; with the prefix
# /usr the filter goes into CUPS's own filter folder instead.
#
# Read at configure time and again at install time (cmake --install --prefix P), where the
# caller sets VEL_BUILD_CUPS_SERVERBIN and CMAKE_INSTALL_DATADIR before including it.

# vel_install_layout(<prefix>): sets VEL_INSTALL_PREFIX, VEL_INSTALL_APP_DIR, VEL_INSTALL_PPD_DIR
# and VEL_INSTALL_FILTER_DIR for an install below <prefix>.
function(vel_install_layout prefix)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  if(prefix STREQUAL "/")
    set(base "")
  else()
    set(base "${prefix}")
  endif()
  set(VEL_INSTALL_PREFIX "${prefix}" PARENT_SCOPE)
  set(VEL_INSTALL_APP_DIR "${base}/lib/velproxyprint" PARENT_SCOPE)
  set(VEL_INSTALL_PPD_DIR "${base}/${CMAKE_INSTALL_DATADIR}/ppd/lomvard" PARENT_SCOPE)
  if(prefix STREQUAL "/usr")
    set(VEL_INSTALL_FILTER_DIR "${VEL_BUILD_CUPS_SERVERBIN}/filter" PARENT_SCOPE)
  else()
    set(VEL_INSTALL_FILTER_DIR "${base}/lib/cups/filter" PARENT_SCOPE)
  endif()
endfunction()

# The code of an install rule that first computes the layout for the install's own prefix.
set(VEL_INSTALL_LAYOUT_CODE "
  set(VEL_BUILD_CUPS_SERVERBIN [==[${VEL_BUILD_CUPS_SERVERBIN}]==])
  set(CMAKE_INSTALL_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
  include([==[${CMAKE_CURRENT_LIST_FILE}]==])
  vel_install_layout(\"\${CMAKE_INSTALL_PREFIX}\")")
