# Shared part of the cross toolchains for the 32-bit big-endian boards.
# The including file sets CROSS_TRIPLE, CROSS_PROCESSOR, CROSS_CHAR_FLAG
# and CROSS_QEMU (CROSS_CODE_FLAGS, CROSS_LINK_FLAGS if it needs any) before
# including this one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The board's C library has a 64-bit time_t and off_t; build against the same
# ABI so a 2038 or large-file fault shows up here too. The char flag is spelt
# out so the build does not lean on the compiler's default.
set(_cross_flags "${CROSS_CHAR_FLAG} ${CROSS_CODE_FLAGS} -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${_cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_cross_flags}")

# Static, as on the board; qemu-user then needs no sysroot to run a test.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${CROSS_LINK_FLAGS}")

# gtest_discover_tests and ctest run the target binaries through qemu-user.
find_program(_cross_qemu_static ${CROSS_QEMU}-static)
if(_cross_qemu_static)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_cross_qemu_static})
else()
  find_program(_cross_qemu ${CROSS_QEMU})
  if(_cross_qemu)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_cross_qemu} -L /usr/${CROSS_TRIPLE})
  endif()
endif()
