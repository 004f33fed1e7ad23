# VEL_DBUSMOCK_PYTHON: a python3 that has python3-dbusmock (Debian's /usr/bin/python3 first,
# since another python3 may come first on PATH). Empty when none has it; the tests then fail
# with a message that says so.
if(NOT DEFINED VEL_DBUSMOCK_PYTHON)
  set(found "")
  find_program(VEL_PATH_PYTHON3 python3)
  foreach(candidate /usr/bin/python3 ${VEL_PATH_PYTHON3})
    if(NOT found AND EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import dbusmock" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
      if(missing EQUAL 0)
        set(found ${candidate})
      endif()
    endif()
  endforeach()
  set(VEL_DBUSMOCK_PYTHON "${found}" CACHE STRING "python3 with the dbusmock module, for the D-Bus tests")
endif()
