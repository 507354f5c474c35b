# Cross build for 64-bit ARM Linux with Debian's cross compiler (packages
# g++-aarch64-linux-gnu and qemu-user):
#   cmake -S . -B build-aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# The test programs, and the programs they start, run under qemu-user with
# the cross compiler's C and C++ runtimes.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TEMBRAX_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

find_program(TEMBRAX_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(TEMBRAX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TEMBRAX_QEMU} -L /usr/${TEMBRAX_CROSS_TRIPLET})
endif()
