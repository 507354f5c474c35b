# The release archive of a build, made by CPack from what `cmake --install`
# puts in place, plus a README of its own, the licence and the changelog at
# its top and the user's documents in docs/:
#   cpack --config BUILD/CPackConfig.cmake -B BUILD/package
# gives tembrax-VERSION-TARGET.tar.gz on Linux, .zip on Windows, TARGET
# being the processor and the system (x86_64-linux, i686-windows). CPack's
# own archive would carry the build machine's file times, owners and
# directory order; cmake/reproducible_archive.cmake writes it again from the
# same staged files, the same bytes wherever and whenever it is made.
# .ci/release makes and checks the archives of all five targets.

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _processor)
if(TEMBRAX_TARGETS_X86_32 OR _processor MATCHES "^i[3-6]86$")
  set(_processor i686)
elseif(_processor MATCHES "^(amd64|x64)$")
  set(_processor x86_64)
elseif(_processor STREQUAL "arm64")
  set(_processor aarch64)
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" _system)
set(TEMBRAX_PACKAGE_TARGET "${_processor}-${_system}" CACHE STRING
    "The target in the release archive's name: processor and system")

# The archive's README, for whoever unpacks it: what is in it, how to run
# it, what it needs of the system. The stand-in host's needs are those of
# the build on Debian 12 (glibc 2.36, GCC 12): the newest glibc and
# libstdc++ symbol versions zorhost and its libraries ask for, and the
# libraries they name. .ci/release reads the unpacked files' needs and
# stops where this text says less or more.
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${TEMBRAX_PACKAGE_TARGET})
set(_glibc 2.34)
set(_glibcxx 3.4.30)
set(_gcc 12)
string(REGEX REPLACE "-.*" "" _cpu_name "${TEMBRAX_PACKAGE_TARGET}")
set(_cpu_x86_64 "x86-64")
set(_cpu_aarch64 "AArch64")
set(_cpu_i686 "32-bit x86")
if(WIN32)
  set(TEMBRAX_ARCHIVE_SYSTEM "Windows on ${_cpu_${_cpu_name}}")
  set(TEMBRAX_ARCHIVE_EXTENSION zip)
  set(TEMBRAX_ARCHIVE_MODULE tembrax.dll)
  set(TEMBRAX_ARCHIVE_HOST_FILES "`bin/zorhost.exe`, `bin/libkw.dll`, `bin/libzor.dll`")
  set(TEMBRAX_ARCHIVE_FINDS "beside it, in `bin`")
  set(TEMBRAX_ARCHIVE_MODULE_NEEDS "only Windows' own `KERNEL32.dll`, no C library or C++ runtime")
  set(TEMBRAX_ARCHIVE_RUN [=[
In the folder the archive was unpacked in:

```bat
cd @CPACK_PACKAGE_FILE_NAME@
bin\zorhost.exe lib\tembrax\tembrax.dll 2000 "[1 2 3]" 1
```]=])
  set(TEMBRAX_ARCHIVE_NEEDS [=[
- `zorhost.exe`, `libkw.dll` and `libzor.dll`: nothing but Windows' own
  `KERNEL32.dll` and `msvcrt.dll`; the C++ runtime is built into them.
  This build does not read gzip input (it says so).

The release is tested under Wine 8.0, not on Windows itself.]=])
else()
  set(TEMBRAX_ARCHIVE_SYSTEM "Linux on ${_cpu_${_cpu_name}}")
  set(TEMBRAX_ARCHIVE_EXTENSION tar.gz)
  set(TEMBRAX_ARCHIVE_MODULE tembrax.so)
  set(TEMBRAX_ARCHIVE_HOST_FILES "`bin/zorhost`, `lib/libkw.so`, `lib/libzor.so`")
  set(TEMBRAX_ARCHIVE_FINDS "through its RUNPATH, `$ORIGIN/../lib`")
  set(TEMBRAX_ARCHIVE_MODULE_NEEDS "nothing, not even the C library or a C++ runtime")
  set(TEMBRAX_ARCHIVE_RUN [=[
```sh
tar -xzf @CPACK_PACKAGE_FILE_NAME@.tar.gz
cd @CPACK_PACKAGE_FILE_NAME@
bin/zorhost lib/tembrax/tembrax.so 2000 '[1 2 3]' 1
```]=])
  get_target_property(_cli_links zorhost_cli LINK_LIBRARIES)
  if("ZLIB::ZLIB" IN_LIST _cli_links)
    set(_gzip "; and zlib (`libz.so.1`), which reads gzip input")
  else()
    set(_gzip ". This build does not read gzip input (it says so)")
  endif()
  set(TEMBRAX_ARCHIVE_NEEDS
"- `zorhost`, `libkw.so` and `libzor.so`: glibc ${_glibc} or later
  (`GLIBC_${_glibc}`), and the C++ runtime of GCC ${_gcc} or later
  (`libstdc++.so.6` with `GLIBCXX_${_glibcxx}`, and `libgcc_s.so.1`), as
  Debian 12 has them${_gzip}.")
  if(_cpu_name STREQUAL "i686")
    string(APPEND TEMBRAX_ARCHIVE_NEEDS "
- Both need a CPU with SSE2 (every x86 CPU since the Pentium 4 and the
  Athlon 64): only SSE2 rounds each operation as binary64.")
  endif()
endif()
string(REPLACE "@CPACK_PACKAGE_FILE_NAME@" "${CPACK_PACKAGE_FILE_NAME}" TEMBRAX_ARCHIVE_RUN
       "${TEMBRAX_ARCHIVE_RUN}")
configure_file(cmake/archive_README.md.in archive/README.md @ONLY)

# Only in the archive (a component no plain install includes): documents at
# the top of a prefix belong to a self-contained tree, not to /usr.
install(FILES ${PROJECT_BINARY_DIR}/archive/README.md LICENSE CHANGELOG.md DESTINATION .
        COMPONENT release_documents EXCLUDE_FROM_ALL)
install(FILES docs/module.md docs/zorhost.md docs/csv.md DESTINATION docs
        COMPONENT release_documents EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The tembrax authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_BINARY_DIR}/archive/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
# Everything a plain install puts in place, then the documents.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};release_documents;/")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/reproducible_archive.cmake)
set(CPACK_TEMBRAX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
