# The phone-like root of the phone build's end-to-end tests: its launcher, MARLUNE_PHONE_ROOT
# (empty in the other builds), its shell, MARLUNE_PHONE_BUSYBOX, and the directory of Android's
# own userland for the module's scripts, MARLUNE_PHONE_USERLAND (cmake/phone_userland.cmake). The
# shell is Debian's
# busybox-static, a program of this machine (the emulator runs the service's children natively)
# that needs no loader. It is unpacked from its package once per build tree rather than
# installed, since the package conflicts with the busybox that the module's shell tests run.
set(MARLUNE_PHONE_ROOT "")
set(MARLUNE_PHONE_BUSYBOX "")
set(MARLUNE_PHONE_USERLAND "")
if(NOT MARLUNE_PHONE)
  return()
endif()

set(MARLUNE_PHONE_ROOT ${CMAKE_CURRENT_LIST_DIR}/phone_root.sh)
set(MARLUNE_PHONE_BUSYBOX ${CMAKE_BINARY_DIR}/phone-root/busybox)
if(NOT EXISTS ${MARLUNE_PHONE_BUSYBOX})
  message(STATUS "phone root: fetching Debian's busybox-static")
  set(unpack ${CMAKE_BINARY_DIR}/phone-root/unpack)
  file(REMOVE_RECURSE ${unpack})
  file(MAKE_DIRECTORY ${unpack})
  execute_process(COMMAND apt-get download busybox-static WORKING_DIRECTORY ${unpack}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  file(GLOB package ${unpack}/busybox-static_*.deb)
  if(NOT status EQUAL 0 OR NOT package)
    message(FATAL_ERROR "phone root: apt-get download busybox-static failed (${status})")
  endif()
  execute_process(COMMAND dpkg-deb -x ${package} ${unpack}/files RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "phone root: cannot unpack ${package}")
  endif()
  file(RENAME ${unpack}/files/bin/busybox ${MARLUNE_PHONE_BUSYBOX})
  file(REMOVE_RECURSE ${unpack})
endif()

include(${PROJECT_SOURCE_DIR}/cmake/phone_userland.cmake)
