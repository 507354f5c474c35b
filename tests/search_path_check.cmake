# search_path_check.cmake - no built program or library searches the
# current directory, or any directory relative to it, for its libraries:
# every RUNPATH and RPATH element of every ELF file under BUILD_DIR is an
# absolute path or starts at $ORIGIN. An empty element, as in "/lib:", means
# the current directory.
#   cmake -DBUILD_DIR=<build tree> -P search_path_check.cmake

file(GLOB_RECURSE files LIST_DIRECTORIES false "${BUILD_DIR}/*")
set(checked 0)
set(problems "")
foreach(file IN LISTS files)
  # Object files have no dynamic section; CMake's probes and the trees the
  # other tests build while this one runs are not the build's own. Those
  # trees come and go: the listing can hold the top of one as it is removed,
  # which then reads as a file that is not there, so the tops match too.
  if(file MATCHES "\\.(o|obj|a)$" OR file MATCHES "/(CMakeFiles|install-check|quick-start-check)(/|$)")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  # READ_ELF leaves a variable as it was when the file has no such entry.
  unset(runpath)
  unset(rpath)
  unset(error)
  file(READ_ELF "${file}" RUNPATH runpath RPATH rpath CAPTURE_ERROR error)
  if(error)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  foreach(kind IN ITEMS RUNPATH RPATH)
    string(TOLOWER "${kind}" variable)
    if("${${variable}}" STREQUAL "")
      continue()
    endif()
    # READ_ELF gives the elements ';'-separated; foreach keeps the empty
    # ones.
    string(REPLACE ";" ":" path "${${variable}}")
    string(REPLACE ":" ";" elements "${path}")
    foreach(element IN LISTS elements)
      if(element STREQUAL "")
        string(APPEND problems "  ${file}: ${kind} [${path}] has an empty element: the current directory\n")
      elseif(NOT element MATCHES "^/" AND NOT element MATCHES "^\\$(ORIGIN|{ORIGIN})(/|$)")
        string(APPEND problems "  ${file}: ${kind} [${path}] has '${element}', relative to the current directory\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no ELF file with a dynamic section found under ${BUILD_DIR}")
endif()
if(problems)
  message(FATAL_ERROR "search paths that reach the current directory:\n${problems}")
endif()
message(STATUS "${checked} ELF files, no search path reaches the current directory")
