# quick_start_check.cmake - the quick start on a machine without GoogleTest:
# the project configures and builds, the example runs, and the test command
# fails saying that GoogleTest is missing.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=... -P quick_start_check.cmake
file(REMOVE_RECURSE "${WORK_DIR}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  message(STATUS "${what}: exit ${status}")
endfunction()

run(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTEMBRAX_BUILD_BENCHMARKS=OFF
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
if(NOT status EQUAL 0 OR NOT err MATCHES "GoogleTest is missing")
  message(FATAL_ERROR "configuring without GoogleTest:\n${out}${err}")
endif()

run(build "${CMAKE_COMMAND}" --build "${WORK_DIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building without GoogleTest:\n${out}${err}")
endif()

run(example "${WORK_DIR}/host/cli/zorhost" "${WORK_DIR}/src/tembrax.so" 2000 "[1 2 3]" 1)
if(NOT out STREQUAL "1x3\n730486 730517 730546\n")
  message(FATAL_ERROR "the quick start's example gave:\n${out}${err}")
endif()

run(tests "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK_DIR}" --output-on-failure)
if(status EQUAL 0 OR NOT out MATCHES "GoogleTest is missing")
  message(FATAL_ERROR "the test command without GoogleTest passed or did not say why:\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
