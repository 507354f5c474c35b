# The release archive of a build, made by CPack from what `cmake --install`
# puts in place, plus the README, the licence and the changelog at its top:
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

# Only in the archive (a component no plain install includes): documents at
# the top of a prefix belong to a self-contained tree, not to /usr.
install(FILES README.md LICENSE CHANGELOG.md DESTINATION . COMPONENT release_documents EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The tembrax authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${TEMBRAX_PACKAGE_TARGET})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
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
