# The shell functions that place the driver package's files (locations.sh), shared by the
# installer stand-in and the uninstall script, and vel_configure_script, which writes them.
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
