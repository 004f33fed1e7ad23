# CUPS folders of the build machine (what the scripts use when cups-config is absent where
# they run) and the shell function that places the driver package's files; shared by the
# installer stand-in and the uninstall script.
find_program(VEL_CUPS_CONFIG cups-config)
if(NOT VEL_CUPS_CONFIG)
  message(FATAL_ERROR "cups-config not found (Debian package libcups2-dev)")
endif()
foreach(pair "datadir;VEL_BUILD_CUPS_DATADIR" "serverbin;VEL_BUILD_CUPS_SERVERBIN")
  list(GET pair 0 what)
  list(GET pair 1 var)
  execute_process(COMMAND ${VEL_CUPS_CONFIG} --${what} OUTPUT_VARIABLE ${var}
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT ${var})
    message(FATAL_ERROR "cups-config --${what} failed")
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
