# tembrax_host_services: what a module links against on Windows. libkw.dll
# and libzor.dll export the stand-in host's own C++ side as well; a module
# sees only the services in kw/kw.def and zor/zor.def.
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES dlltool REQUIRED)
endif()

set(_tembrax_import_libs)
foreach(_library kw zor)
  set(_def ${CMAKE_CURRENT_SOURCE_DIR}/${_library}/${_library}.def)
  set(_lib ${CMAKE_CURRENT_BINARY_DIR}/lib${_library}-services.a)
  # dlltool names the import library's symbols after the path it is given:
  # a name alone keeps the build directory out of every module linked to it.
  add_custom_command(OUTPUT ${_lib}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${_def} --output-lib lib${_library}-services.a
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${_def}
    COMMENT "Import library of the lib${_library}.dll services")
  list(APPEND _tembrax_import_libs ${_lib})
endforeach()
add_custom_target(tembrax_host_import_libs DEPENDS ${_tembrax_import_libs})

add_library(tembrax_host_services INTERFACE)
target_link_libraries(tembrax_host_services INTERFACE ${_tembrax_import_libs})
add_dependencies(tembrax_host_services tembrax_host_import_libs)

# libkw.dll and libzor.dll export every symbol of their own code, for the
# stand-in host's programs, and nothing of the runtime libraries linked into
# them (two DLLs that both exported the unwinder would clash in a third).
target_link_options(kw PRIVATE "LINKER:--export-all-symbols" "LINKER:--exclude-libs,ALL")
target_link_options(zor PRIVATE "LINKER:--export-all-symbols" "LINKER:--exclude-libs,ALL")
