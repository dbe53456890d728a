# Cross toolchain for the phone: Debian's aarch64-linux-gnu compiler, the arm64 libraries that
# dpkg's multiarch installs under /usr/lib/aarch64-linux-gnu, and the user-mode emulator that
# runs every built program here (this machine has no binfmt handler, so it is always named).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Without this, pkg-config (and so FindCURL and friends) would report the host's libraries.
find_program(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config REQUIRED)

find_program(MARLUNE_QEMU qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MARLUNE_QEMU})

# One self-contained executable for the phone: no interpreter, no shared library.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
