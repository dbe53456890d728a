# The phone build: one fully static AArch64 executable, with the whole test suite run under
# qemu-aarch64-static. Included by the top-level CMakeLists.txt when MARLUNE_PHONE is on, before
# the libraries are looked for; configure it with the phone preset (CMakePresets.json).
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  message(FATAL_ERROR "MARLUNE_PHONE needs cmake/aarch64-linux-gnu.cmake: cmake --preset phone")
endif()

# -O2 as in the x86_64 build: at -O3, GCC 12 warns falsely (-Wrestrict) inside std::string.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

include(${CMAKE_CURRENT_LIST_DIR}/static_libraries.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/static_curl.cmake)

# Debian's libsqlite3.a calls into libm, which its imported target does not name.
find_package(SQLite3 REQUIRED)
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m)
