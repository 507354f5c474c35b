# What the toolchain files of the Linux cross builds share, for Debian's
# cross compilers of TEMBRAX_CROSS_TRIPLET (set by the file that includes
# this one), with their C and C++ runtimes under /usr/TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TEMBRAX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TEMBRAX_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TEMBRAX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
