# 32-bit big-endian PowerPC; plain char is unsigned, as on the ARM board.
set(CROSS_TRIPLE powerpc-linux-gnu)
set(CROSS_PROCESSOR powerpc)
set(CROSS_CHAR_FLAG -funsigned-char)
set(CROSS_QEMU qemu-ppc)
# The 32-bit boards' kernels use 4 KiB pages. With the linker's default of
# 64 KiB, the writable segment is placed so that its read-only start ends on
# a 64 KiB boundary, which leaves up to 64 KiB of padding in the file.
set(CROSS_LINK_FLAGS -Wl,-z,max-page-size=4096)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
