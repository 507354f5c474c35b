# Cross build for 32-bit Windows with Debian's MinGW-w64 compilers (packages
# g++-mingw-w64-i686-posix and mingw-w64-tools), tested under 32-bit Wine
# (package wine32:i386, after dpkg --add-architecture i386):
#   cmake -S . -B build-windows-i686 -G Ninja --toolchain cmake/mingw-w64-i686.cmake
# The double arithmetic is SSE2's (see cmake/binary64_check.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TEMBRAX_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
