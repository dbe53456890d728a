# Makes every library search of a project find static archives only, for the fully static phone
# build. Included after project() (the platform files reset the suffixes), by the phone build
# and, through CMAKE_PROJECT_INCLUDE, by the static curl build.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_LIBS ON)
