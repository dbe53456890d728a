# The phone build: one fully static AArch64 executable, with the whole test suite run under
# qemu-aarch64-static. Included by the top-level CMakeLists.txt when MARLUNE_PHONE is on, before
# the libraries are looked for; configure it with the phone preset (CMakePresets.json).
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  message(FATAL_ERROR "MARLUNE_PHONE needs cmake/aarch64-linux-gnu.cmake: cmake --preset phone")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)

# Android 15 and later also run on kernels with 16 KB pages, which map only segments aligned to
# at least that: said here rather than left to the linker's default (64 KB for GNU ld on AArch64,
# 4 KB for others). The module's check refuses any ELF file aligned to less.
add_link_options(-Wl,-z,max-page-size=16384)
