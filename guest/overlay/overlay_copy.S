# Loads code at run time as games do: copies overlay block A to 0x80100000
# with guest stores and calls its entries, then block B over it, then A'
# (A with one instruction changed), then A again. Every call's result goes
# into the table at 0x80180000 (16 words); main returns their sum. Built
# with HALT_AFTER_A, it jumps where nothing can run once A's first copy ran.
        .set    noreorder
        .set    noat

        .equ    BASE, 0x80100000
        .equ    RESULTS, 0x80180000

        .data
        .align  2
blob_a:
        .incbin BLOCK_A, 2048
blob_a_end:
        .align  2
blob_b:
        .incbin BLOCK_B, 2048
blob_b_end:
        .align  2
blob_a2:
        .incbin BLOCK_A2, 2048
blob_a2_end:
        .align  2
numbers:
        .word   3, 141, 59, 26, 535, 8979, 32, 38

        .text
# copy(a0 = from, a1 = end): the block to BASE, one word at a time.
copy:
        li      $t0, BASE
1:      lw      $t1, 0($a0)
        addiu   $a0, $a0, 4
        sw      $t1, 0($t0)
        bne     $a0, $a1, 1b
        addiu   $t0, $t0, 4
        jr      $ra
        nop

# A's entries: results[slot] = a_sum(numbers, 8), results[slot+1] = a_mix(1000).
# t8 = the results slot address.
call_a:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $a0, numbers
        li      $a1, 8
        move    $a2, $t8
        li      $t9, BASE
        jalr    $t9
        nop
        li      $a0, 1000
        li      $t9, BASE + 0x60
        jalr    $t9
        nop
        sw      $v0, 4($t8)
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .globl  main
main:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $a0, blob_a
        la      $a1, blob_a_end
        jal     copy
        nop
        li      $t8, RESULTS
        jal     call_a
        nop
#ifdef HALT_AFTER_A
        # The halting variant: on to an address where nothing can run.
        li      $t9, 0x1F000000
        jr      $t9
        nop
#endif
        # B over A: b_fill(RESULTS + 16, 4, 5), then b_last over what it wrote.
        la      $a0, blob_b
        la      $a1, blob_b_end
        jal     copy
        nop
        li      $a0, RESULTS + 16
        li      $a1, 4
        li      $a2, 5
        li      $t9, BASE
        jalr    $t9
        nop
        li      $t0, RESULTS
        sw      $v0, 8($t0)
        li      $a0, RESULTS + 16
        li      $a1, 8
        li      $t9, BASE + 0x60
        jalr    $t9
        nop
        li      $t0, RESULTS
        sw      $v0, 12($t0)
        # A', then A again.
        la      $a0, blob_a2
        la      $a1, blob_a2_end
        jal     copy
        nop
        li      $t8, RESULTS + 32
        jal     call_a
        nop
        la      $a0, blob_a
        la      $a1, blob_a_end
        jal     copy
        nop
        li      $t8, RESULTS + 40
        jal     call_a
        nop
        # v0 = the sum of the table.
        li      $t0, RESULTS
        li      $t1, RESULTS + 64
        move    $v0, $zero
1:      lw      $t2, 0($t0)
        addiu   $t0, $t0, 4
        bne     $t0, $t1, 1b
        addu    $v0, $v0, $t2
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8
