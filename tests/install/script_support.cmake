# Helpers of the cmake -P scripts of the install, package and host-project
# tests.
#
# run_checked(WHAT COMMAND...): runs the command, stops the script with its
# output when it fails, else leaves its standard output in last_output.
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# consumer_by_find_package(PREFIX BINARY_DIR): the consumer of CONSUMER_DIR
# configured with find_package(cpu_linear MAJOR.MINOR) against PREFIX (its
# package must be found there, at VERSION), built with C_COMPILER in
# BINARY_DIR and run; leaves what it printed in last_output.
function(consumer_by_find_package prefix binary_dir)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${VERSION}")
  run_checked("configuring the consumer with find_package against ${prefix}" ${CMAKE_COMMAND}
    -S "${CONSUMER_DIR}" -B "${binary_dir}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCPU_LINEAR_REQUIRED_VERSION=${major_minor}")
  if(NOT last_output MATCHES "cpu_linear ${VERSION} from ${prefix}/")
    message(FATAL_ERROR "find_package did not find cpu_linear ${VERSION} in ${prefix}:\n${last_output}")
  endif()
  run_checked("building the consumer with find_package" ${CMAKE_COMMAND} --build "${binary_dir}")
  run_checked("running the consumer built with find_package" "${binary_dir}/consumer")
  if(NOT last_output MATCHES "consumer ok")
    message(FATAL_ERROR "the consumer printed:\n${last_output}")
  endif()
  set(last_output "${last_output}" PARENT_SCOPE)
endfunction()
