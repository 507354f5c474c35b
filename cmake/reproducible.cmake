# The same sources give the same bytes, wherever the tree and the build
# directory lie and whenever they are built (the release archives are
# compared byte for byte; see .ci/release):
# - the paths of the source and build trees never reach an object file: in
#   __FILE__, debug information and the assembler's file names they are
#   rewritten to tembrax/ and build/ (the build tree is often inside the
#   source tree; GCC and Clang take the last match first);
# - in the build tree, programs and libraries find each other through
#   $ORIGIN rather than absolute paths, whose length would otherwise stay in
#   the installed files after CMake rewrites their RUNPATH in place;
# - an ELF build id is a hash of the file's content (--build-id=sha1);
#   a PE file gets no link timestamp.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tembrax_build_flags INTERFACE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=tembrax>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
  if(WIN32)
    target_link_options(tembrax_build_flags INTERFACE "LINKER:--no-insert-timestamp")
  else()
    target_link_options(tembrax_build_flags INTERFACE "LINKER:--build-id=sha1")
  endif()
endif()
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
