# The arithmetic the conversion needs, asked of the compiler itself.
#
# On 32-bit x86 only SSE2 rounds double arithmetic as binary64: x87 code
# keeps 80-bit intermediates. Whether the compiler targets 32-bit x86 is
# asked of the compiler (an -m32 in the flags, a cross compiler, a
# toolchain file), never read off CMAKE_SYSTEM_PROCESSOR, which names the
# build machine's processor unless a toolchain file says otherwise.
#
# Then src/calendar/binary64_check.h, the guard the conversion itself
# includes, is compiled with the project's flags: a compiler whose double
# arithmetic would still be wider stops the configure here, with the
# guard's message, rather than the build later or, worse, no build at all
# giving wrong results.
include(CheckCXXSourceCompiles)

set(TEMBRAX_ARITHMETIC_FLAGS)
check_cxx_source_compiles([[
  #if !defined(__i386__)
  #error not 32-bit x86
  #endif
  int main() { return 0; }
]] TEMBRAX_TARGETS_X86_32)
if(TEMBRAX_TARGETS_X86_32 AND TEMBRAX_X86_SSE2_MATH)
  list(APPEND TEMBRAX_ARITHMETIC_FLAGS -msse2 -mfpmath=sse)
endif()

set(_check_dir ${PROJECT_BINARY_DIR}/binary64_check)
file(WRITE ${_check_dir}/binary64_check.cpp
  "#include \"calendar/binary64_check.h\"\nint main() { return 0; }\n")
try_compile(TEMBRAX_BINARY64_ARITHMETIC ${_check_dir}/build
  SOURCES ${_check_dir}/binary64_check.cpp
  COMPILE_DEFINITIONS ${TEMBRAX_ARITHMETIC_FLAGS}
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src"
  CXX_STANDARD 20
  OUTPUT_VARIABLE _check_output)
if(NOT TEMBRAX_BINARY64_ARITHMETIC)
  string(REGEX MATCH "tembrax needs binary64[^\"\n]*" _reason "${_check_output}")
  if(NOT _reason)
    set(_reason "src/calendar/binary64_check.h does not compile:\n${_check_output}")
  endif()
  set(_hint "")
  if(TEMBRAX_TARGETS_X86_32 AND NOT TEMBRAX_X86_SSE2_MATH)
    set(_hint "\nTEMBRAX_X86_SSE2_MATH=ON adds those flags; there is no correct build without SSE2.")
  endif()
  string(REPLACE ";" " " _flags "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_FLAGS} ${TEMBRAX_ARITHMETIC_FLAGS}")
  string(STRIP "${_flags}" _flags)
  message(FATAL_ERROR
    "No correct build of tembrax with this compiler and these flags "
    "(${_flags}): ${_reason}"
    "${_hint}")
endif()
message(STATUS "Binary64 arithmetic: ${CMAKE_CXX_COMPILER_ID} ${TEMBRAX_ARITHMETIC_FLAGS}")
