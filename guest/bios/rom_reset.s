# Reset entry at 0xBFC00000: runs uncached from ROM. Sets up the bus and the
# caches, copies the kernel to RAM 0x500 and the shell to RAM 0x30000, clears
# their variables and enters the kernel's boot code.
        .set    reorder
        .section .text.rom, "ax"

        .globl  rom_reset
        .ent    rom_reset
rom_reset:
        # Kernel mode, interrupts off, boot exception vectors until the RAM
        # vector exists.
        lui     $t0, 0x0040
        mtc0    $t0, $12
        mtc0    $zero, $13

        # BIOS ROM timing and the RAM window first, then the other regions.
        lui     $t0, 0xBF80
        li      $t1, 0x0013243F
        sw      $t1, 0x1010($t0)
        li      $t1, 0x00000B88
        sw      $t1, 0x1060($t0)
        li      $t1, 0x1F000000
        sw      $t1, 0x1000($t0)
        li      $t1, 0x1F802000
        sw      $t1, 0x1004($t0)
        li      $t1, 0x0013243F
        sw      $t1, 0x1008($t0)
        li      $t1, 0x00003022
        sw      $t1, 0x100C($t0)
        li      $t1, 0x200931E1
        sw      $t1, 0x1014($t0)
        li      $t1, 0x00020843
        sw      $t1, 0x1018($t0)
        li      $t1, 0x00070777
        sw      $t1, 0x101C($t0)
        li      $t1, 0x00031125
        sw      $t1, 0x1020($t0)

        # Interrupts masked and acknowledged before anything can raise one.
        sw      $zero, 0x1074($t0)
        sw      $zero, 0x1070($t0)

        # Caches on and empty (this also leaves the cache control register at
        # its running value).
        jal     rom_flush_cache

        # Kernel code and data to RAM 0x500, its variables cleared.
        la      $a0, __kernel_load
        la      $a1, __kernel_start
        la      $a2, __kernel_end
        jal     rom_copy
        la      $a0, __kbss_start
        la      $a1, __kbss_end
        jal     rom_zero

        # The shell to RAM 0x30000, its variables cleared.
        la      $a0, __shell_load
        la      $a1, __shell_start
        la      $a2, __shell_end
        jal     rom_copy
        la      $a0, __sbss_start
        la      $a1, __sbss_end
        jal     rom_zero

        # Into the kernel (in RAM, another segment: a register jump).
        li      $sp, 0x801FFF00
        move    $fp, $sp
        la      $t0, kernel_main
        jr      $t0
        .end    rom_reset

# rom_copy(src a0, dst a1, dst_end a2): word copy.
        .ent    rom_copy
rom_copy:
        beq     $a1, $a2, 2f
1:      lw      $t0, 0($a0)
        addiu   $a0, $a0, 4
        sw      $t0, 0($a1)
        addiu   $a1, $a1, 4
        bne     $a1, $a2, 1b
2:      jr      $ra
        .end    rom_copy

# rom_zero(start a0, end a1): word clear.
        .ent    rom_zero
rom_zero:
        beq     $a0, $a1, 2f
1:      sw      $zero, 0($a0)
        addiu   $a0, $a0, 4
        bne     $a0, $a1, 1b
2:      jr      $ra
        .end    rom_zero

# rom_flush_cache: invalidates the instruction cache. Runs from ROM, so it is
# never fetched through the cache it clears; interrupts are off meanwhile.
        .globl  rom_flush_cache
        .ent    rom_flush_cache
rom_flush_cache:
        mfc0    $t3, $12
        lui     $t4, 0xFFFE
        li      $t5, 0x00010000           # SR: isolate cache

        # Tag-test mode: every store clears one line's tag and valid bits.
        li      $t0, 0x804
        mtc0    $zero, $12
        sw      $t0, 0x0130($t4)
        mtc0    $t5, $12
        move    $t0, $zero
        li      $t1, 0x1000
1:      sw      $zero, 0($t0)
        addiu   $t0, $t0, 16
        bne     $t0, $t1, 1b

        # Data mode: clear the cached words.
        mtc0    $zero, $12
        li      $t0, 0x800
        sw      $t0, 0x0130($t4)
        mtc0    $t5, $12
        move    $t0, $zero
2:      sw      $zero, 0($t0)
        addiu   $t0, $t0, 4
        bne     $t0, $t1, 2b

        # Drain the write queue through uncached reads, then the running setting.
        mtc0    $zero, $12
        lui     $t0, 0xA000
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        lw      $zero, 0($t0)
        li      $t0, 0x0001E988
        sw      $t0, 0x0130($t4)
        mtc0    $t3, $12
        jr      $ra
        .end    rom_flush_cache
