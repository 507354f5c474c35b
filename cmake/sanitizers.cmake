# Instrumented builds: sanitizers on every target, and the coverage
# instrumentation that libFuzzer steers by. Both hang on tembrax_build_flags,
# which every target of the project links, so the module, the stand-in host
# and the tests are instrumented alike.
#
#   -DTEMBRAX_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer)
#                                          and UndefinedBehaviorSanitizer
#   -DTEMBRAX_SANITIZE=thread              ThreadSanitizer
#   -DTEMBRAX_BUILD_FUZZERS=ON             the fuzz targets in fuzz/ (Clang)
#
# The sanitizer runtimes live in the executables, and the module resolves
# their symbols at load time, which its standalone link (no default
# libraries, no undefined symbols) does not allow: these builds need
# -DTEMBRAX_STRICT_MODULE_LINK=OFF.

if(TEMBRAX_SANITIZE OR TEMBRAX_BUILD_FUZZERS)
  if(TEMBRAX_STRICT_MODULE_LINK)
    message(FATAL_ERROR "instrumented builds need -DTEMBRAX_STRICT_MODULE_LINK=OFF: "
                        "the module must resolve the sanitizer runtime from the host process")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "TEMBRAX_SANITIZE and TEMBRAX_BUILD_FUZZERS need GCC or Clang")
  endif()
endif()

if(TEMBRAX_SANITIZE)
  # Every report ends the run: a finding must fail the test that made it.
  target_compile_options(tembrax_build_flags INTERFACE
    -fsanitize=${TEMBRAX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_link_options(tembrax_build_flags INTERFACE -fsanitize=${TEMBRAX_SANITIZE})
endif()

if(TEMBRAX_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TEMBRAX_BUILD_FUZZERS needs Clang's libFuzzer")
  endif()
  # Coverage everywhere; only the fuzz executables link libFuzzer itself.
  target_compile_options(tembrax_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
