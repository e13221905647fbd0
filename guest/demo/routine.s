# The demo's run-time routine, in two variant files on its disc, both linked
# at ROUTINE_ADDR (0x80120000) and read there by CD-ROM DMA while the demo
# runs; not part of the demo's executable, so its build-time translation does
# not contain them and the interpreter runs them.
#   mix (a0 = words, a1 = count) -> v0: a rotating checksum of the words,
#       its step constant differing between the variants (ROUTINE_VARIANT).
        .set    noreorder
        .set    noat
        .ifndef ROUTINE_VARIANT
        .set    ROUTINE_VARIANT, 1
        .endif

        .text
        .globl  mix
mix:
        li      $t2, ROUTINE_VARIANT * 0x9E37
        li      $v0, 0x1F2E3D4C
        beqz    $a1, 2f
        nop
1:      lw      $t0, 0($a0)
        addiu   $a1, $a1, -1
        xor     $v0, $v0, $t0
        sll     $t1, $v0, 5
        srl     $v0, $v0, 27
        or      $v0, $v0, $t1
        addu    $v0, $v0, $t2
        bnez    $a1, 1b
        addiu   $a0, $a0, 4
2:      jr      $ra
        nop
