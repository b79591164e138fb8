# 32-bit big-endian MIPS; plain char is signed, the other half of the test.
set(CROSS_TRIPLE mips-linux-gnu)
set(CROSS_PROCESSOR mips)
set(CROSS_CHAR_FLAG -fsigned-char)
set(CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
