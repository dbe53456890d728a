# A fully static build: one self-contained executable with the minimal libcurl built here, as
# the phone gets it. The phone build is always static; MARLUNE_STATIC makes the same kind of
# binary for this machine, so that what ships can be measured natively. Included by the
# top-level CMakeLists.txt before the libraries are looked for.

# -O2 as in the default build: at -O3, GCC 12 warns falsely (-Wrestrict) inside std::string.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
add_link_options(-static)

include(${CMAKE_CURRENT_LIST_DIR}/static_libraries.cmake)
# libcurl is built from its source in this build tree: its paths (__FILE__) are kept relative to
# it, so that two build trees give the same programs.
set(saved_cflags "$ENV{CFLAGS}")
set(ENV{CFLAGS} "$ENV{CFLAGS} -ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
include(${CMAKE_CURRENT_LIST_DIR}/static_curl.cmake)
set(ENV{CFLAGS} "${saved_cflags}")

# Debian's libsqlite3.a calls into libm, which its imported target does not name.
find_package(SQLite3 REQUIRED)
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m)
