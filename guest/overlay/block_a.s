# Overlay block A, linked at 0x80100000 and kept as data by overlay_copy,
# which copies it there with guest stores before calling it.
#   a_sum (0x80100000): a0 = words, a1 = count, a2 = where to store; sums the
#       words in a loop, passes the sum through a_mix and stores the result
#   a_mix (0x80100060): a0 * A_FACTOR + a0 / 7 (MULT, DIV)
# A' is the same block assembled with A_FACTOR 5: one instruction differs.
        .set    noreorder
        .set    noat
        .ifndef A_FACTOR
        .set    A_FACTOR, 3
        .endif

        .text
        .globl  a_sum
a_sum:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        move    $t0, $zero
        beqz    $a1, 2f
        nop
1:      lw      $t1, 0($a0)
        addiu   $a1, $a1, -1
        addu    $t0, $t0, $t1
        bnez    $a1, 1b
        addiu   $a0, $a0, 4
2:      jal     a_mix
        move    $a0, $t0
        sw      $v0, 0($a2)
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .org    0x60
        .globl  a_mix
a_mix:
        li      $t2, A_FACTOR
        mult    $a0, $t2
        mflo    $v0
        li      $t3, 7
        div     $zero, $a0, $t3
        mflo    $t4
        jr      $ra
        addu    $v0, $v0, $t4
