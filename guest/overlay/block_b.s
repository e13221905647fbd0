# Overlay block B, linked at 0x80100000 like block A and copied over it.
#   b_fill (0x80100000): a0 = where, a1 = count; stores count words i * i + a2
#   b_last (0x80100060): over a1 halfwords from a0, the sum of their low
#       bytes mixed (xor) with the halfwords shifted left by 4
        .set    noreorder
        .set    noat

        .text
        .globl  b_fill
b_fill:
        move    $t0, $zero
        beqz    $a1, 2f
        nop
1:      multu   $t0, $t0
        mflo    $t1
        addu    $t1, $t1, $a2
        sw      $t1, 0($a0)
        addiu   $t0, $t0, 1
        bne     $t0, $a1, 1b
        addiu   $a0, $a0, 4
2:      jr      $ra
        move    $v0, $t0

        .org    0x60
        .globl  b_last
b_last:
        move    $v0, $zero
        beqz    $a1, 2f
        nop
1:      lbu     $t0, 0($a0)
        lhu     $t1, 0($a0)
        addiu   $a1, $a1, -1
        addu    $v0, $v0, $t0
        sll     $t1, $t1, 4
        xor     $v0, $v0, $t1
        bnez    $a1, 1b
        addiu   $a0, $a0, 2
2:      jr      $ra
        nop
