/* The BIOS ROM (524,288 bytes at 0xBFC00000):
     0xBFC00000  reset code, run uncached from ROM      (rom_*.o), then data
                 the kernel reads from ROM at boot
     0xBFC10000  the kernel, copied to and run at RAM 0x80000500
     0xBFC20000  the shell (intro), copied to and run at RAM 0x80030000 (shell_*.o)
   Each copied part keeps its code first and its data after it; its zeroed
   variables follow in RAM only. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(rom_reset)

SECTIONS
{
  .rom 0xBFC00000 : {
    KEEP(*rom_*.o(.text.rom))
    *rom_*.o(.text .text.*)
  }
  /* Data the kernel reads from ROM only (at boot), not copied into RAM. */
  .romdata : {
    . = ALIGN(4);
    KEEP(*(.romdata))
  }

  .shell 0x80030000 : AT(0xBFC20000) {
    KEEP(*shell_*.o(.text.shell_entry))
    *shell_*.o(.text .text.*)
    . = ALIGN(4);
  }
  .shell_data : AT(LOADADDR(.shell) + SIZEOF(.shell)) {
    *shell_*.o(.rodata .rodata.* .data .data.* .sdata .sdata.*)
    . = ALIGN(4);
  }
  .shell_bss (NOLOAD) : {
    *shell_*.o(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(4);
  }

  .kernel 0x80000500 : AT(0xBFC10000) {
    *(.text .text.*)
    . = ALIGN(4);
  }
  .kernel_data : AT(LOADADDR(.kernel) + SIZEOF(.kernel)) {
    *(.rodata .rodata.* .data .data.* .sdata .sdata.*)
    . = ALIGN(4);
  }
  .kernel_bss (NOLOAD) : {
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(4);
  }

  __kernel_load = LOADADDR(.kernel);
  __kernel_start = ADDR(.kernel);
  __kernel_end = ADDR(.kernel_data) + SIZEOF(.kernel_data);
  __kbss_start = ADDR(.kernel_bss);
  __kbss_end = ADDR(.kernel_bss) + SIZEOF(.kernel_bss);
  __shell_load = LOADADDR(.shell);
  __shell_start = ADDR(.shell);
  __shell_end = ADDR(.shell_data) + SIZEOF(.shell_data);
  __sbss_start = ADDR(.shell_bss);
  __sbss_end = ADDR(.shell_bss) + SIZEOF(.shell_bss);

  /* The kernel's variables end below the kernel heap at 0xE000 (with room
     for the games' patch area at 0xDF80); the ROM parts must not overlap. */
  ASSERT(__kbss_end <= 0x8000DF80, "the kernel does not fit below 0xDF80")
  ASSERT(ADDR(.romdata) + SIZEOF(.romdata) <= 0xBFC10000, "the reset code runs into the kernel's ROM copy")
  ASSERT(__kernel_load + (__kernel_end - __kernel_start) <= 0xBFC20000, "the kernel runs into the shell's ROM copy")
  ASSERT(__shell_load + (__shell_end - __shell_start) <= 0xBFC80000, "the shell does not fit the ROM")

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note*) *(.pdr) *(.gnu.attributes) *(.mdebug*) }
}
