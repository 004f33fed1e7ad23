# CUPS folders of the build machine (fallback when cups-config is absent at install time) and
# the shell function that places the driver package's files; shared by the installer
# stand-in and the uninstall script.
foreach(pair "datadir;VEL_BUILD_CUPS_DATADIR;/usr/share/cups" "serverbin;VEL_BUILD_CUPS_SERVERBIN;/usr/lib/cups")
  list(GET pair 0 what)
  list(GET pair 1 var)
  list(GET pair 2 fallback)
  execute_process(COMMAND cups-config --${what} OUTPUT_VARIABLE ${var}
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT ${var})
    set(${var} ${fallback})
  endif()
endforeach()
file(READ ${CMAKE_CURRENT_LIST_DIR}/locations.sh VEL_DRIVER_LOCATIONS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/locations.sh)

# Writes an executable copy of template (configured with @ONLY) to output.
function(vel_configure_script template output)
  get_filename_component(name ${output} NAME)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}.gen)
  configure_file(${template} ${gen}/${name} @ONLY)
  get_filename_component(dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY ${gen}/${name} DESTINATION ${dir}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
