# Installs the build into a fresh prefix and runs the installed command-line
# host on the installed module: the installed files must work on their own,
# without the build tree.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${status}")
endif()
foreach(file bin/zorhost lib/tembrax/tembrax.so lib/libkw.so lib/libzor.so include/kw.h include/zor.h)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${EMULATOR} "${PREFIX}/bin/zorhost" "${PREFIX}/lib/tembrax/tembrax.so" 2000 "[1 2 3]" 1
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "1x3\n730486 730517 730546\n")
  message(FATAL_ERROR "installed zorhost gave status ${status}, output '${out}', errors '${err}'")
endif()
file(REMOVE_RECURSE "${PREFIX}")
