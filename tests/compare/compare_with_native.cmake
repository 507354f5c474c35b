# This build's module against the Linux x86-64 module, bit for bit: the same
# date vectors through this build's zorhost (under its emulator, if any) and
# through the Linux zorhost, and the two outputs must be the same bytes.
# Both print every value in the fewest digits that read back to the same
# binary64, so equal text is equal bits (NaN apart, whose sign and payload
# the module leaves open).
#   cmake -DEMULATOR=qemu-aarch64;-L;/usr/aarch64-linux-gnu -DGENERATOR=random_dates
#         -DHOST=zorhost -DMODULE=tembrax.so -DNATIVE_HOST=zorhost -DNATIVE_MODULE=tembrax.so
#         -DWORK_DIR=... -DCOUNT=... -DARRAY_LENGTH=... -P compare_with_native.cmake
# The counts go to WORK_DIR/summary.txt as well.
file(MAKE_DIRECTORY "${WORK_DIR}")
set(summary "${WORK_DIR}/summary.txt")
file(WRITE "${summary}" "")

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}): ${errors}")
  endif()
endfunction()

function(report text)
  message(STATUS "${text}")
  file(APPEND "${summary}" "${text}\n")
endfunction()

# Calls both modules with the same arguments (after the module) and
# requires the same output; name names the output files.
function(expect_same_output name what)
  set(native "${WORK_DIR}/native-${name}.txt")
  set(target "${WORK_DIR}/target-${name}.txt")
  run_checked("${NATIVE_HOST}" "${NATIVE_MODULE}" ${ARGN} OUTPUT_FILE "${native}")
  run_checked(${EMULATOR} "${HOST}" "${MODULE}" ${ARGN} OUTPUT_FILE "${target}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${native}" "${target}"
                  RESULT_VARIABLE different)
  if(different)
    execute_process(COMMAND diff "${native}" "${target}" OUTPUT_VARIABLE diff)
    string(SUBSTRING "${diff}" 0 2000 diff)
    message(FATAL_ERROR "${what}: this build's module differs from the Linux x86-64 module\n${diff}")
  endif()
endfunction()

# One matrix of COUNT random dates (after the worked cases), three and six
# fields, through --csv, each number to the module as it is (NaN and Inf
# among them).
foreach(fields 3 6)
  set(input "${WORK_DIR}/dates${fields}.csv")
  run_checked("${GENERATOR}" csv ${fields} ${COUNT} ${fields}0611 OUTPUT_FILE "${input}")
  expect_same_output(dates${fields} "dates of ${fields} fields" --csv "${input}" --roll --missing=)
  file(STRINGS "${WORK_DIR}/native-dates${fields}.txt" values)
  list(LENGTH values n)
  file(SHA256 "${WORK_DIR}/native-dates${fields}.txt" digest)
  report("${n} dates of ${fields} fields: 0 differences (sha256 ${digest})")
endforeach()

# Separate arrays, rows of ARRAY_LENGTH and scalars mixed. A call that long
# does not fit a Windows command line, so the literals go through a file.
set(calls 0)
set(elements 0)
foreach(seed RANGE 1 24)
  math(EXPR odd "${seed} % 2")
  if(odd)
    set(fields 3)
  else()
    set(fields 6)
  endif()
  set(call "${WORK_DIR}/arrays${seed}.txt")
  run_checked("${GENERATOR}" arrays ${fields} ${ARRAY_LENGTH} ${seed} OUTPUT_FILE "${call}")
  expect_same_output(arrays${seed} "separate arrays, seed ${seed}" --args "${call}")
  math(EXPR calls "${calls} + 1")
  math(EXPR elements "${elements} + ${ARRAY_LENGTH}")
endforeach()
report("${calls} calls of 3 or 6 separate arrays (1 x ${ARRAY_LENGTH} rows and scalars), \
${elements} results: 0 differences")
