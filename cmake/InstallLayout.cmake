# The install layout, shared by the install rules and the uninstall script. Below the prefix:
# lib/velproxyprint (the program's folder, laid out as the macOS bundle), <datadir>/ppd/lomvard
# (the PPD files, for CUPS's driver lister), <datadir>/applications (the launcher) and
# <datadir>/icons/hicolor/<N>x<N>/apps (its icon). Outside the prefix, below DESTDIR alone: the
# filter in CUPS's own filter folder, whatever the prefix (CUPS looks for filters nowhere else,
# and a PPD offered without its filter stops every job), and the login entry in
# /etc/xdg/autostart (the default of XDG_CONFIG_DIRS, where desktops look for it).
#
# Read at configure time and again at install time (cmake --install --prefix P), where the
# caller sets VEL_BUILD_CUPS_SERVERBIN, CMAKE_INSTALL_DATADIR and VEL_ICON_SIZE before including it.

# The name of the launcher, of the login entry (<name>.desktop) and of the icon.
set(VEL_DESKTOP_NAME velproxyprint)
# The install's record of the folders it made, in the program's Resources folder.
set(VEL_FOLDER_RECORD_NAME install-folders.txt)

# vel_install_layout(<prefix>): sets VEL_INSTALL_PREFIX, VEL_INSTALL_APP_DIR, VEL_INSTALL_PPD_DIR,
# VEL_INSTALL_FILTER_DIR, VEL_INSTALL_APPLICATIONS_DIR, VEL_INSTALL_ICON_DIR and
# VEL_INSTALL_AUTOSTART_DIR for an install below <prefix>.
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
  set(VEL_INSTALL_FILTER_DIR "${VEL_BUILD_CUPS_SERVERBIN}/filter" PARENT_SCOPE)
  set(VEL_INSTALL_APPLICATIONS_DIR "${base}/${CMAKE_INSTALL_DATADIR}/applications" PARENT_SCOPE)
  set(VEL_INSTALL_ICON_DIR "${base}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/${VEL_ICON_SIZE}x${VEL_ICON_SIZE}/apps"
      PARENT_SCOPE)
  set(VEL_INSTALL_AUTOSTART_DIR "/etc/xdg/autostart" PARENT_SCOPE)
endfunction()

# vel_desktop_exec(<var> <program> [<argument>]...): the value of a desktop entry's Exec key that
# runs program with the arguments. An argument with a reserved character is quoted as the
# Desktop Entry Specification asks, then the value is escaped as a string.
function(vel_desktop_exec var)
  set(words "")
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "[\n\r]")
      message(FATAL_ERROR "A launcher cannot run a path with a line break: ${arg}")
    endif()
    if(arg MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
      string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" arg "${arg}")
      set(arg "\"${arg}\"")
    endif()
    string(REPLACE "%" "%%" arg "${arg}")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    list(APPEND words "${arg}")
  endforeach()
  list(JOIN words " " value)
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# The install's record of the folders it made, which the uninstall script removes again once
# they are empty. vel_install_record_begin notes, before the first file is installed, which
# folders of the layout exist (an earlier install's record kept); vel_install_record_end writes
# the record of the ones that exist now and did not then. Paths are as the prefix sees them,
# without DESTDIR. CUPS's filter folder with its ServerBin, and /etc/xdg/autostart with the
# folders above it, are CUPS's and the desktop's: never in the record.
function(vel_install_layout_folders var)
  set(folders "")
  foreach(dir "${VEL_INSTALL_APP_DIR}/MacOS" "${VEL_INSTALL_APP_DIR}/macos-tools"
              "${VEL_INSTALL_APP_DIR}/Resources" "${VEL_INSTALL_APP_DIR}/Frameworks"
              "${VEL_INSTALL_PPD_DIR}" "${VEL_INSTALL_APPLICATIONS_DIR}" "${VEL_INSTALL_ICON_DIR}")
    while(dir MATCHES "^/.")
      list(APPEND folders "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  get_filename_component(serverbin "${VEL_INSTALL_FILTER_DIR}" DIRECTORY)
  set(system "${VEL_INSTALL_FILTER_DIR}" "${serverbin}")
  set(dir "${VEL_INSTALL_AUTOSTART_DIR}")
  while(dir MATCHES "^/.")
    list(APPEND system "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  list(REMOVE_DUPLICATES folders)
  list(REMOVE_ITEM folders ${system})
  set(${var} "${folders}" PARENT_SCOPE)
endfunction()

function(vel_install_record_begin)
  vel_install_layout_folders(folders)
  set(existing "")
  foreach(dir IN LISTS folders)
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND existing "${dir}")
    endif()
  endforeach()
  set(made "")
  set(record "$ENV{DESTDIR}${VEL_INSTALL_APP_DIR}/Resources/${VEL_FOLDER_RECORD_NAME}")
  if(EXISTS "${record}" AND NOT IS_SYMLINK "${record}")
    file(STRINGS "${record}" made REGEX "^/")
  endif()
  set_property(GLOBAL PROPERTY VEL_FOLDERS_BEFORE "${existing}")
  set_property(GLOBAL PROPERTY VEL_FOLDERS_MADE_EARLIER "${made}")
endfunction()

# stage: a file of the build to write the record into before it is installed.
function(vel_install_record_end stage)
  vel_install_layout_folders(folders)
  get_property(before GLOBAL PROPERTY VEL_FOLDERS_BEFORE)
  get_property(made GLOBAL PROPERTY VEL_FOLDERS_MADE_EARLIER)
  foreach(dir IN LISTS folders)
    # list(FIND): the install script runs without the policies that IN_LIST needs.
    list(FIND before "${dir}" was)
    if(was EQUAL -1 AND IS_DIRECTORY "$ENV{DESTDIR}${dir}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES made)
  set(text "# Folders the install made, removed by uninstall_lomvard.sh once they are empty.\n")
  foreach(dir IN LISTS made)
    string(APPEND text "${dir}\n")
  endforeach()
  file(WRITE "${stage}" "${text}")
  file(INSTALL DESTINATION "${VEL_INSTALL_APP_DIR}/Resources" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${stage}")
endfunction()

# The code of an install rule that first computes the layout for the install's own prefix.
set(VEL_INSTALL_LAYOUT_CODE "
  set(VEL_BUILD_CUPS_SERVERBIN [==[${VEL_BUILD_CUPS_SERVERBIN}]==])
  set(CMAKE_INSTALL_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
  set(VEL_ICON_SIZE [==[${VEL_ICON_SIZE}]==])
  include([==[${CMAKE_CURRENT_LIST_FILE}]==])
  vel_install_layout(\"\${CMAKE_INSTALL_PREFIX}\")")
