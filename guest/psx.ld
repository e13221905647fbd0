/* Guest programs load at 0x80010000, the first address a PS-X EXE may use
   above the kernel's area (or where --defsym=QUARRIN_LOAD_ADDRESS=... puts
   them). One loadable segment: text, read-only data, data; bss follows and
   is cleared by crt0. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = DEFINED(QUARRIN_LOAD_ADDRESS) ? QUARRIN_LOAD_ADDRESS : 0x80010000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.* .rodata1) }
  .data : {
    *(.data .data.* .sdata .sdata.*)
    . = ALIGN(4);
  }
  _gp = ALIGN(16) + 0x7FF0;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.sbss .sbss.* .bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  _end = .;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note*) *(.pdr) *(.gnu.attributes) *(.mdebug*) }
}
