# The load delay slot of kernel code: a load executed from the first 64 KiB of
# RAM leaves the old register value visible to the next instruction and the
# new one after it, and an LWL of the same register in the slot merges with
# the new value. The routine is copied to 0x80000100 and entered by a jump.
        .set    noreorder
        .set    noat
        .include "check.inc"

        .data
        .align  2
words:  .word   0x22222222, 0x07060504, 0x11111111

        .text
        .globl  main
main:
        TEST_BEGIN
        la      $t0, kernel_routine     # copy the routine into kernel RAM
        la      $t1, kernel_routine_end
        lui     $t2, 0x8000
        ori     $t2, $t2, 0x100
1:      lw      $t3, 0($t0)
        addiu   $t0, $t0, 4
        sw      $t3, 0($t2)
        bne     $t0, $t1, 1b
        addiu   $t2, $t2, 4

        la      $a0, words
        li      $t0, 0x11111111
        li      $t1, 0xAAAAAAAA
        li      $t3, 0x33333333
        la      $a2, 2f
        lui     $t9, 0x8000
        ori     $t9, $t9, 0x100
        jr      $t9
        nop
2:      CHECK   $v0, 0x11111111         # the slot saw the old value
        CHECK   $v1, 0x22222222         # the next instruction the new one
        CHECK   $t0, 0x22222222
        CHECK   $t1, 0x05042222         # LWL in the slot merged with the new value
        CHECK   $t4, 0x33333333         # a load of the same value: nothing to hide
        CHECK   $t5, 0x11111111         # the second of two loads into one register wins
        TEST_END

kernel_routine:
        lw      $t0, 0($a0)
        move    $v0, $t0
        move    $v1, $t0
        lw      $t1, 0($a0)
        lwl     $t1, 5($a0)
        nop
        lw      $t3, 0($a0)             # t3 becomes 0x22222222, then ...
        lw      $t3, 8($a0)             # ... 0x11111111 in the slot of the first
        nop
        move    $t5, $t3
        li      $t4, 0x33333333
        sw      $t4, 8($a0)
        lw      $t4, 8($a0)
        nop
        jr      $a2
        nop
kernel_routine_end:
