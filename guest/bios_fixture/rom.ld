/* A BIOS ROM image seen at 0xBFC00000: the reset area, the kernel part that
   the boot copies to RAM 0x500, and the shell that it copies to RAM 0x30000.
   Kernel and shell code uses only relative branches and register jumps, so it
   runs unchanged at the RAM address it is copied to. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(rom_start)

SECTIONS
{
  . = 0xBFC00000;
  .text : { KEEP(*(.text.rom)) }
  . = 0xBFC10000;
  .kernel : { KEEP(*(.text.kernel)) }
  . = 0xBFC18000;
  .shell : { KEEP(*(.text.shell)) }
  /DISCARD/ : { *(.text) *(.data) *(.bss) *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note*) *(.pdr) *(.gnu.attributes) *(.mdebug*) }
}
