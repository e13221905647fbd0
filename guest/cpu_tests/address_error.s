# Address errors with the boot exception vectors off: a misaligned LW, LH, SW
# and a JR to a misaligned target enter the handler at 0x80000080 with the
# exception code in CAUSE (other CAUSE bits kept, BD clear), EPC at the
# faulting instruction, BadVaddr at the address, and the interrupt-enable
# stack pushed; the faulting load leaves its register alone.
        .set    noreorder
        .set    noat
        .include "check.inc"

        .equ    RECORD, 0x800F0100      # count, CAUSE, EPC, BadVaddr, SR seen by the handler

        .data
        .align  2
data:   .word   0x01234567, 0x89ABCDEF

        .text
        .globl  main
main:
        TEST_BEGIN
        la      $t0, handler            # install the handler at the general vector
        la      $t1, handler_end
        lui     $t2, 0x8000
        ori     $t2, $t2, 0x80
1:      lw      $t3, 0($t0)
        addiu   $t0, $t0, 4
        sw      $t3, 0($t2)
        bne     $t0, $t1, 1b
        addiu   $t2, $t2, 4

        lui     $s0, 0x800F
        sw      $zero, 0x100($s0)
        li      $t0, 1                  # BEV clear, interrupts enabled (none are unmasked)
        mtc0    $t0, $12
        li      $t0, 0x100              # a software-interrupt bit the exception must keep
        mtc0    $t0, $13
        la      $a0, data

        li      $t1, 0x1234
2:      lw      $t1, 2($a0)
        nop
        CHECK   $t1, 0x1234
        lw      $t2, 0x100($s0)
        lw      $t3, 0x104($s0)
        CHECK   $t2, 1
        CHECK   $t3, 0x110              # code 4, bit 8 kept
        lw      $t2, 0x108($s0)
        la      $t4, 2b
        CHECK_SAME $t2, $t4
        lw      $t2, 0x10C($s0)
        addiu   $t4, $a0, 2
        CHECK_SAME $t2, $t4
        lw      $t2, 0x110($s0)
        nop
        CHECK   $t2, 0x4                # IEc moved to IEp
        mfc0    $t2, $12
        nop
        CHECK   $t2, 0x1                # RFE popped it back

3:      lh      $t1, 1($a0)
        lw      $t3, 0x104($s0)
        lw      $t2, 0x108($s0)
        CHECK   $t3, 0x110
        la      $t4, 3b
        CHECK_SAME $t2, $t4

4:      sw      $t1, 1($a0)
        lw      $t3, 0x104($s0)
        lw      $t2, 0x108($s0)
        CHECK   $t3, 0x114              # code 5: store
        la      $t4, 4b
        CHECK_SAME $t2, $t4
        lw      $t2, 0($a0)
        nop
        CHECK   $t2, 0x01234567         # nothing was stored

        la      $t5, test_failed
        addiu   $t5, $t5, 2
5:      jr      $t5
        nop                             # the handler returns here (EPC + 4)
        lw      $t3, 0x104($s0)
        lw      $t2, 0x108($s0)
        CHECK   $t3, 0x110
        la      $t4, 5b
        CHECK_SAME $t2, $t4
        lw      $t2, 0x10C($s0)
        nop
        CHECK_SAME $t2, $t5
        lw      $t2, 0x100($s0)
        nop
        CHECK   $t2, 4
        TEST_END

# Records the exception and returns to the instruction after the faulting one.
handler:
        lui     $k1, 0x800F
        lw      $k0, 0x100($k1)
        nop
        addiu   $k0, $k0, 1
        sw      $k0, 0x100($k1)
        mfc0    $k0, $13
        nop
        sw      $k0, 0x104($k1)
        mfc0    $k0, $14
        nop
        sw      $k0, 0x108($k1)
        mfc0    $k0, $8
        nop
        sw      $k0, 0x10C($k1)
        mfc0    $k0, $12
        nop
        sw      $k0, 0x110($k1)
        mfc0    $k0, $14
        nop
        addiu   $k0, $k0, 4
        jr      $k0
        rfe
handler_end:
