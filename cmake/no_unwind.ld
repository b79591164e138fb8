/* Added to the default linker script of the shipped programs (see
   platform/product_runtime.cpp): no unwind or exception tables. The C
   start-up files keep their own (empty) table, which they register. */
SECTIONS
{
  /DISCARD/ : {
    *(EXCLUDE_FILE(*crtbegin.o *crtbeginT.o *crtbeginS.o *crtend.o *crtendS.o) .eh_frame)
    *(.gcc_except_table .gcc_except_table.*)
  }
}
INSERT AFTER .text;
