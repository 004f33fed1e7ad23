# Builds the driver package archive: cmake -DSTAGE=dir -DOUT=file -DFILTER=path
#   -DPPDS="a.ppd;b.ppd" -P make-package.cmake
# Layout: manifest.sha256 (sha256sum lines of every other member), PPDs/*.ppd,
# filter/rastertomoreltspl2. The installer checks the manifest before installing anything.
foreach(var STAGE OUT FILTER PPDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make-package.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/PPDs ${STAGE}/filter)
set(manifest "")
foreach(ppd IN LISTS PPDS)
  get_filename_component(name ${ppd} NAME)
  file(COPY ${ppd} DESTINATION ${STAGE}/PPDs
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(SHA256 ${STAGE}/PPDs/${name} sum)
  string(APPEND manifest "${sum}  PPDs/${name}\n")
endforeach()
file(COPY ${FILTER} DESTINATION ${STAGE}/filter
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
get_filename_component(filter_name ${FILTER} NAME)
file(SHA256 ${STAGE}/filter/${filter_name} sum)
string(APPEND manifest "${sum}  filter/${filter_name}\n")
file(WRITE ${STAGE}/manifest.sha256 "${manifest}")

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT}.tmp --format=gnutar
                        "--mtime=2024-01-01 00:00:00 UTC" manifest.sha256 PPDs filter
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "make-package.cmake: tar failed (${rc})")
endif()
file(RENAME ${OUT}.tmp ${OUT})
