# The Windows module against the Linux module, bit for bit: the same date
# vectors through zorhost.exe under Wine and through the Linux zorhost, and
# the two outputs must be the same bytes. Both print every value in the
# fewest digits that read back to the same binary64, so equal text is equal
# bits (NaN apart, whose sign and payload the module leaves open).
#   cmake -DEMULATOR=wine -DGENERATOR=random_dates.exe -DWINDOWS_HOST=zorhost.exe
#         -DWINDOWS_MODULE=tembrax.dll -DNATIVE_HOST=zorhost -DNATIVE_MODULE=tembrax.so
#         -DWORK_DIR=... -DCOUNT=... -P compare_with_native.cmake
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}): ${errors}")
  endif()
endfunction()

function(expect_same_output what native windows)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${native}" "${windows}"
                  RESULT_VARIABLE different)
  if(different)
    execute_process(COMMAND diff "${native}" "${windows}" OUTPUT_VARIABLE diff)
    string(SUBSTRING "${diff}" 0 2000 diff)
    message(FATAL_ERROR "${what}: the Windows module differs from the Linux module\n${diff}")
  endif()
  file(SHA256 "${native}" digest)
  message(STATUS "${what}: identical (sha256 ${digest})")
endfunction()

# One matrix of COUNT random dates (after the worked cases), three and six
# fields.
foreach(fields 3 6)
  set(input "${WORK_DIR}/dates${fields}.csv")
  run_checked(${EMULATOR} "${GENERATOR}" csv ${fields} ${COUNT} ${fields}0611 OUTPUT_FILE "${input}")
  run_checked("${NATIVE_HOST}" "${NATIVE_MODULE}" --csv "${input}"
              OUTPUT_FILE "${WORK_DIR}/linux${fields}.txt")
  run_checked(${EMULATOR} "${WINDOWS_HOST}" "${WINDOWS_MODULE}" --csv "${input}"
              OUTPUT_FILE "${WORK_DIR}/windows${fields}.txt")
  file(STRINGS "${WORK_DIR}/linux${fields}.txt" values)
  list(LENGTH values n)
  expect_same_output("${n} dates of ${fields} fields" "${WORK_DIR}/linux${fields}.txt"
                     "${WORK_DIR}/windows${fields}.txt")
endforeach()

# Separate arrays, rows and scalars mixed, on the command line.
set(calls 0)
foreach(seed RANGE 1 24)
  math(EXPR odd "${seed} % 2")
  if(odd)
    set(fields 3)
  else()
    set(fields 6)
  endif()
  run_checked(${EMULATOR} "${GENERATOR}" arrays ${fields} 200 ${seed}
              OUTPUT_FILE "${WORK_DIR}/arrays.txt")
  file(STRINGS "${WORK_DIR}/arrays.txt" arguments)
  run_checked("${NATIVE_HOST}" "${NATIVE_MODULE}" ${arguments} OUTPUT_FILE "${WORK_DIR}/linux-arrays${seed}.txt")
  run_checked(${EMULATOR} "${WINDOWS_HOST}" "${WINDOWS_MODULE}" ${arguments}
              OUTPUT_FILE "${WORK_DIR}/windows-arrays${seed}.txt")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/linux-arrays${seed}.txt"
                  "${WORK_DIR}/windows-arrays${seed}.txt" RESULT_VARIABLE different)
  if(different)
    expect_same_output("separate arrays, seed ${seed}" "${WORK_DIR}/linux-arrays${seed}.txt"
                       "${WORK_DIR}/windows-arrays${seed}.txt")
  endif()
  math(EXPR calls "${calls} + 1")
endforeach()
message(STATUS "${calls} calls of separate arrays (1 x 200 rows and scalars): identical")
