# The phone binary's libcurl: Debian's own libcurl.a cannot be linked statically (it wants
# Kerberos, LDAP, libssh2 ... which ship no static archive), so a minimal one is built here from
# Debian's curl source package, once per build tree, and reused by every later configure run.
# HTTP and HTTPS only, over OpenSSL, with gzip/deflate (zlib) and br (brotli); everything else
# off, and no built-in CA bundle or CA path: the service names its own cacert.pem.
#
# Defines the imported target CURL::libcurl, as find_package(CURL) does.

set(MARLUNE_CURL_ROOT ${CMAKE_BINARY_DIR}/static-curl)
set(MARLUNE_CURL_INSTALL ${MARLUNE_CURL_ROOT}/install)

# Each step says what it is doing on standard error, which the scripts show while they hide the
# rest of a configure run.
function(marlune_run_step what log)
  message(NOTICE "static curl: ${what}, logged to ${log}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_FILE ${log} ERROR_FILE ${log}
                  WORKING_DIRECTORY ${MARLUNE_CURL_ROOT})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "static curl: ${what} failed (${status}); see ${log}")
  endif()
endfunction()

# Debian's source of the curl package, unpacked with Debian's patches, fetched only once.
function(marlune_fetch_curl_source out_dir)
  set(source ${MARLUNE_CURL_ROOT}/source)
  if(NOT EXISTS ${source})
    message(NOTICE "static curl: fetching Debian's curl source package, once per build tree")
    file(REMOVE_RECURSE ${source}.partial)
    file(MAKE_DIRECTORY ${source}.partial)
    marlune_run_step("apt-get source curl" ${MARLUNE_CURL_ROOT}/source.log
                     ${CMAKE_COMMAND} -E chdir ${source}.partial apt-get source curl)
    file(RENAME ${source}.partial ${source})
  endif()
  file(GLOB unpacked LIST_DIRECTORIES true ${source}/curl-*/)
  set(${out_dir} ${unpacked} PARENT_SCOPE)
endfunction()

set(MARLUNE_CURL_OPTIONS
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF
  # the protocols and the libraries
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=ON
  -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF
  # no trust store but the one the service names, and no OpenSSL configuration file
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  # features the service never uses, several of which would read or keep state
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_HTTP_AUTH=ON -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_PROXY=ON
  -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF)

function(marlune_build_static_curl source_dir)
  message(NOTICE "static curl: building ${source_dir}, once per build tree (a few minutes)")
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  if(NOT jobs)
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  file(REMOVE_RECURSE ${MARLUNE_CURL_ROOT}/build ${MARLUNE_CURL_INSTALL})
  marlune_run_step("configure" ${MARLUNE_CURL_ROOT}/configure.log
    ${CMAKE_COMMAND} -S ${source_dir} -B ${MARLUNE_CURL_ROOT}/build -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_PROJECT_INCLUDE=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/static_libraries.cmake
    -DCMAKE_INSTALL_PREFIX=${MARLUNE_CURL_INSTALL}
    ${MARLUNE_CURL_OPTIONS})
  marlune_run_step("build" ${MARLUNE_CURL_ROOT}/build.log
    ${CMAKE_COMMAND} --build ${MARLUNE_CURL_ROOT}/build --parallel ${jobs})
  marlune_run_step("install" ${MARLUNE_CURL_ROOT}/install.log
    ${CMAKE_COMMAND} --install ${MARLUNE_CURL_ROOT}/build)
endfunction()

# The stamp records what the installed library was built from and with; any change rebuilds it.
marlune_fetch_curl_source(MARLUNE_CURL_SOURCE)
set(stamp_file ${MARLUNE_CURL_INSTALL}/marlune-build.txt)
string(JOIN "\n" stamp ${MARLUNE_CURL_SOURCE} ${CMAKE_TOOLCHAIN_FILE} ${MARLUNE_CURL_OPTIONS})
set(built_stamp "")
if(EXISTS ${stamp_file})
  file(READ ${stamp_file} built_stamp)
endif()
if(NOT built_stamp STREQUAL stamp OR NOT EXISTS ${MARLUNE_CURL_INSTALL}/lib/libcurl.a)
  marlune_build_static_curl(${MARLUNE_CURL_SOURCE})
  file(WRITE ${stamp_file} ${stamp})
endif()

find_package(CURL CONFIG REQUIRED PATHS ${MARLUNE_CURL_INSTALL} NO_DEFAULT_PATH)

# curl's exported target lists brotlicommon before brotlidec; a static link needs it after.
find_library(MARLUNE_BROTLICOMMON brotlicommon REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${MARLUNE_BROTLICOMMON})
