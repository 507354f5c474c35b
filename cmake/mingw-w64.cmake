# What the toolchain files of the Windows cross builds share, for Debian's
# MinGW-w64 compilers of TEMBRAX_MINGW_TRIPLET (set by the file that
# includes this one). The test programs run under Wine, which CTest calls
# for every Windows program it starts.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: std::thread and the rest of the thread support
# library, which the stand-in host and its tests use.
set(CMAKE_C_COMPILER ${TEMBRAX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEMBRAX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TEMBRAX_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${TEMBRAX_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TEMBRAX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Through cmake/wine-run, which runs again a process that Wine lost before
# the program in it ran.
find_program(TEMBRAX_WINE NAMES wine wine64 wine-stable)
if(TEMBRAX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${TEMBRAX_WINE})
endif()
