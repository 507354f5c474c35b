# Run by CPack after it has made its archive (CPACK_POST_BUILD_SCRIPTS):
# writes each archive again from the files CPack staged for it, so that the
# same files give the same bytes on any machine at any time:
# - every member's time is SOURCE_DATE_EPOCH (from the environment, else
#   the time of the source tree's last commit);
# - members in byte order of their names, directories included, owner and
#   group 0 with no names, modes 0755 for directories and for what is in
#   bin/ (programs, and on Windows the libraries beside them), 0644 for the
#   rest, whatever the build machine's umask or its CMake's habits;
# - tar.gz: a ustar archive through gzip -n (no name or time in its
#   header); zip: Info-ZIP's zip -X (no owners, no extra time fields), with
#   the time in UTC, as zip stores local time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${CPACK_TEMBRAX_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH, and no commit in ${CPACK_TEMBRAX_SOURCE_DIR} to take it from")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a count of seconds: '${epoch}'")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULTS_VARIABLE statuses ERROR_VARIABLE errors)
  foreach(status IN LISTS statuses)
    if(NOT status EQUAL 0)
      list(JOIN ARGN " " command)
      message(FATAL_ERROR "${command}: ${statuses} ${errors}")
    endif()
  endforeach()
endfunction()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  # CPack stages the files of package NAME in a directory NAME beside it,
  # which is the archive's one top-level directory.
  get_filename_component(parent "${archive}" DIRECTORY)
  string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "" top "${archive}")
  get_filename_component(top "${top}" NAME)
  if(NOT IS_DIRECTORY "${parent}/${top}")
    message(FATAL_ERROR "no staged files for ${archive} in ${parent}/${top}")
  endif()
  file(GLOB_RECURSE members LIST_DIRECTORIES true RELATIVE "${parent}" "${parent}/${top}/*")
  list(APPEND members "${top}")
  list(SORT members)
  file(CHMOD_RECURSE "${parent}/${top}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
  file(GLOB programs "${parent}/${top}/bin/*")
  if(programs)
    file(CHMOD ${programs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
  endif()
  run(touch -h -d "@${epoch}" ${members} WORKING_DIRECTORY "${parent}")
  file(REMOVE "${archive}")
  if(archive MATCHES "\\.zip$")
    find_program(ZIP zip REQUIRED)
    list(JOIN members "\n" list)
    file(WRITE "${parent}/${top}.members" "${list}\n")
    run(${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -9 -q "${archive}" -@
        INPUT_FILE "${parent}/${top}.members" WORKING_DIRECTORY "${parent}")
  else()
    run(tar --sort=name --format=ustar --mtime=@${epoch} --owner=0 --group=0 --numeric-owner
            -C "${parent}" -cf - "${top}"
        COMMAND gzip -9n OUTPUT_FILE "${archive}")
  endif()
endforeach()
