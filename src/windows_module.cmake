# tembrax.dll: the module on Windows. The same code, with the marker strings
# as a STRINGTABLE resource (entry/markers.rc) instead of ELF notes. It links
# against the import libraries of the host's services alone, exports
# zorFunction alone (its dllexport; nothing is exported automatically) and
# has no entry point at all: no start files, so the loader calls no DllMain
# and nothing runs when the module is loaded or unloaded. Its code needs
# nothing of the C runtime today; msvcrt.dll is named last so that anything
# the compiler might call (memcpy, memset) comes from there, and libgcc is
# linked in statically for stack probes. The flags that say so are on
# tembrax_module_flags (CMakeLists.txt beside this file). Its version
# resource, beside the marker strings, is made from the project's version.
configure_file(entry/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)
target_sources(tembrax PRIVATE entry/markers.rc ${CMAKE_CURRENT_BINARY_DIR}/version.rc)
target_link_libraries(tembrax PRIVATE tembrax_calendar tembrax_host_api tembrax_host_services)
