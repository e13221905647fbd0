# The fixture BIOS ROM the tests run the dispatcher on. Every function here has
# a hand-written twin in tests/kit/bios_fixture.cpp that keeps the translated-
# function contract; the twin's dispatch table names the rows listed below.
        .set    noreorder
        .set    noat

# --- Reset area (0xBFC00000); rows at their ROM addresses ---
        .section .text.rom, "ax"
        .globl  rom_start
rom_start:                              # row 0x1FC00000
        addiu   $v0, $zero, 7
        jr      $ra
        nop

        .org    0x100
rom_caller:                             # row 0x1FC00100; resume row 0x1FC00110
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jal     rom_callee
        addiu   $a0, $zero, 5
        lw      $ra, 4($sp)
        addiu   $sp, $sp, 8
        jr      $ra
        addiu   $v0, $v0, 1

        .org    0x180
rom_callee:                             # row 0x1FC00180
        jr      $ra
        addiu   $v0, $a0, 0x10

        .org    0x200
rom_event_handler:                      # row 0x1FC00200: counts its calls in the word at 0x80020000
        lui     $t0, 0x8002
        lw      $t1, 0($t0)
        nop
        addiu   $t1, $t1, 1
        jr      $ra
        sw      $t1, 0($t0)

        .org    0x300
# The call vectors the boot writes to RAM 0xA0, 0xB0 and 0xC0: the short
# trampoline form for A, the LUI/ADDIU form for B and C.
vector_a0:
        addiu   $t0, $zero, 0x520
        jr      $t0
        nop
        nop
vector_b0:
        lui     $t0, 0x8000
        addiu   $t0, $t0, 0x540
        jr      $t0
        nop
vector_c0:
        lui     $t0, 0xA000
        addiu   $t0, $t0, 0x560
        jr      $t0
        nop

        .org    0x400
kernel_call_stub:                       # no row: a kernel-call stub without translation
        addiu   $t2, $zero, 0xB0
        jr      $t2
        addiu   $t1, $zero, 0x17

# --- Kernel (ROM 0xBFC10000, copied to RAM 0x500..0x5FF); rows at RAM addresses ---
        .section .text.kernel, "ax"
        .org    0x20
kernel_a0:                              # row 0x520; also reached at 0xA0000520 (special entry)
        addu    $v0, $t1, $zero
        jr      $ra
        addiu   $v1, $zero, 0xA0

        .org    0x40
kernel_b0:                              # row 0x540
        addu    $v0, $t1, $zero
        jr      $ra
        addiu   $v1, $zero, 0xB0

        .org    0x60
kernel_c0:                              # row 0x560
        addu    $v0, $t1, $zero
        jr      $ra
        addiu   $v1, $zero, 0xC0

        .org    0x80
kernel_deliver:                         # row 0x580; resume row 0x590, the DeliverEvent return point
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jalr    $a0
        nop
        lw      $ra, 4($sp)
        addiu   $sp, $sp, 8
        jr      $ra
        nop

        .org    0xF0
kernel_patched:                         # words the kernel rewrites at run time (a patch range)
        .word   0, 0, 0, 0

# --- Shell (ROM 0xBFC18000, copied to RAM 0x30000..0x300FF); rows at ROM addresses ---
        .section .text.shell, "ax"
shell_entry:                            # row 0x1FC18000 (runs at 0x80030000)
        jr      $ra
        addiu   $v0, $zero, 0x5E
        .org    0x100
