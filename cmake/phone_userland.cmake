# The Android-like userland of the phone-like root, made once per build tree in
# MARLUNE_PHONE_USERLAND: a static toybox and the one-true-awk, each built here from the upstream
# tarball of its Debian source package (fetched through apt, checked against the SHA-256 that the
# package lists), and the static mksh of the installed mksh package, the phone's sh.

set(MARLUNE_PHONE_USERLAND ${CMAKE_BINARY_DIR}/phone-root/userland)
set(MARLUNE_USERLAND_WORK ${CMAKE_BINARY_DIR}/phone-root/userland-build)
# The utilities a phone's toybox adds to toybox's defconfig, among them tr, which the module uses.
set(MARLUNE_TOYBOX_EXTRA DD DIFF EXPR GETOPT TR)

function(marlune_userland_step what log)
  message(NOTICE "phone userland: ${what}, logged to ${log}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_FILE ${log} ERROR_FILE ${log})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "phone userland: ${what} failed (${status}); see ${log}")
  endif()
endfunction()

# Unpacks the upstream tarball of Debian's source package `package` and names its directory in
# `out_dir`.
function(marlune_fetch_upstream package out_dir)
  set(work ${MARLUNE_USERLAND_WORK}/${package})
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/source)
  execute_process(COMMAND apt-get source --print-uris ${package}
                  OUTPUT_VARIABLE uris ERROR_QUIET RESULT_VARIABLE status)
  string(REGEX MATCH "'([^']+)' ([^ ]+\\.orig\\.tar\\.[a-z0-9]+) [0-9]+ SHA256:([0-9a-f]+)"
         found "${uris}")
  if(NOT status EQUAL 0 OR NOT found)
    message(FATAL_ERROR "phone userland: no source package ${package} (run scripts/setup)")
  endif()
  set(uri ${CMAKE_MATCH_1})
  set(tarball ${work}/${CMAKE_MATCH_2})
  set(sha256 ${CMAKE_MATCH_3})
  marlune_userland_step("fetching ${package}'s source" ${work}/fetch.log
    /usr/lib/apt/apt-helper download-file ${uri} ${tarball} SHA256:${sha256})
  marlune_userland_step("unpacking ${package}'s source" ${work}/unpack.log
    ${CMAKE_COMMAND} -E chdir ${work}/source ${CMAKE_COMMAND} -E tar xf ${tarball})
  file(GLOB unpacked LIST_DIRECTORIES true ${work}/source/*)
  set(${out_dir} ${unpacked} PARENT_SCOPE)
endfunction()

function(marlune_build_toybox)
  marlune_fetch_upstream(toybox source)
  set(log ${MARLUNE_USERLAND_WORK}/toybox/build.log)
  marlune_userland_step("configuring toybox" ${MARLUNE_USERLAND_WORK}/toybox/configure.log
    ${CMAKE_COMMAND} -E chdir ${source} make defconfig)
  file(READ ${source}/.config config)
  foreach(option ${MARLUNE_TOYBOX_EXTRA})
    string(REPLACE "# CONFIG_${option} is not set" "CONFIG_${option}=y" config "${config}")
  endforeach()
  file(WRITE ${source}/.config "${config}")
  marlune_userland_step("building toybox" ${log}
    ${CMAKE_COMMAND} -E chdir ${source} ${CMAKE_COMMAND} -E env CC=cc HOSTCC=cc LDFLAGS=--static
    make -j6 toybox)
  file(COPY_FILE ${source}/toybox ${MARLUNE_PHONE_USERLAND}/toybox)
endfunction()

function(marlune_build_awk)
  marlune_fetch_upstream(original-awk source)
  set(log ${MARLUNE_USERLAND_WORK}/original-awk/build.log)
  # The grammar first: its rule makes two files, which a parallel make would write twice.
  marlune_userland_step("building the one-true-awk" ${log}
    ${CMAKE_COMMAND} -E chdir ${source} sh -c
    "make awkgram.tab.c && make -j6 HOSTCC=cc 'CC=cc -static' CFLAGS=-O2 a.out")
  file(COPY_FILE ${source}/a.out ${MARLUNE_PHONE_USERLAND}/awk)
endfunction()

if(NOT EXISTS ${MARLUNE_PHONE_USERLAND}/toybox OR NOT EXISTS ${MARLUNE_PHONE_USERLAND}/awk
   OR NOT EXISTS ${MARLUNE_PHONE_USERLAND}/mksh)
  file(MAKE_DIRECTORY ${MARLUNE_PHONE_USERLAND})
  if(NOT EXISTS /bin/mksh-static)
    message(FATAL_ERROR "phone userland: no /bin/mksh-static (install mksh: scripts/setup)")
  endif()
  file(COPY_FILE /bin/mksh-static ${MARLUNE_PHONE_USERLAND}/mksh)
  marlune_build_toybox()
  marlune_build_awk()
  file(REMOVE_RECURSE ${MARLUNE_USERLAND_WORK})
endif()
