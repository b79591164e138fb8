# 32-bit big-endian PowerPC; plain char is unsigned, as on the ARM board.
set(CROSS_TRIPLE powerpc-linux-gnu)
set(CROSS_PROCESSOR powerpc)
set(CROSS_CHAR_FLAG -funsigned-char)
set(CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
