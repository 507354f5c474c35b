# Cross build for 32-bit x86 Linux with Debian's cross compiler (package
# g++-i686-linux-gnu):
#   cmake -S . -B build-i386 -G Ninja --toolchain cmake/i686-linux-gnu.cmake
# The double arithmetic is SSE2's (-msse2 -mfpmath=sse, added wherever the
# compiler targets 32-bit x86; see cmake/binary64_check.cmake), so the
# module needs a CPU with SSE2.
#
# An x86-64 kernel runs i386 programs natively. They start here through the
# cross compiler's own dynamic loader, with its C and C++ runtimes, so no
# i386 packages of the build machine are needed: that loader is the
# "emulator" CTest puts before every test program and the tests before every
# program they start.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TEMBRAX_CROSS_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/${TEMBRAX_CROSS_TRIPLET}/lib/ld-linux.so.2
    --library-path /usr/${TEMBRAX_CROSS_TRIPLET}/lib)
