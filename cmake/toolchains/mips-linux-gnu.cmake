# 32-bit big-endian MIPS; plain char is signed, the other half of the test.
set(CROSS_TRIPLE mips-linux-gnu)
set(CROSS_PROCESSOR mips)
set(CROSS_CHAR_FLAG -fsigned-char)
# Code that is not position independent still goes through the GOT on MIPS
# unless calls to other objects may use PLT stubs: jal instead of a GOT load
# and jalr, about 190 KB less of the static service.
set(CROSS_CODE_FLAGS -mplt)
set(CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
