# Cross toolchain for marlune-server on arm64 Debian: the phone's compiler and emulator
# (aarch64-linux-gnu.cmake), but linked against Debian's shared arm64 libraries, as the arm64
# package depends on them. MARLUNE_ARM64_LIBRARIES names the folder that
# packaging/debian/arm64-libraries unpacks libpqxx into; the emulator loads it from there too.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
# No RUNPATH to the unpacked libpqxx: the package finds Debian's, and a path of the build's folder
# would make two folders' builds differ (through the build ID too).
set(CMAKE_SKIP_RPATH ON)

if(MARLUNE_ARM64_LIBRARIES)
  set(arm64_library_dir ${MARLUNE_ARM64_LIBRARIES}/usr/lib/aarch64-linux-gnu)
  set(ENV{PKG_CONFIG_PATH} ${arm64_library_dir}/pkgconfig)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MARLUNE_QEMU} -E LD_LIBRARY_PATH=${arm64_library_dir})
endif()
