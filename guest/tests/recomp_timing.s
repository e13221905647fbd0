# Instruction sequences with known guest time, each a function on a 16-byte
# line of its own (the tests call them one by one and count the cycles).
# main calls every one of them, so the program also runs as a whole.
        .set    noreorder
        .set    noat

        .bss
        .align  2
timing_data:
        .space  16

        .text
# A RAM load, four instructions that do not touch its target, one that reads
# it: with the cache warm, 8 + 1 + 0 + 0 + 0 + 0 + 1 + 1 = 11 cycles.
        .align  4
        .globl  t_load_use
        .type   t_load_use, @function
t_load_use:
        lw      $t0, 0($a0)
        nop
        nop
        nop
        nop
        addu    $v0, $t0, $t0
        jr      $ra
        nop
        .size   t_load_use, . - t_load_use

# Two loads in a row: the second costs 6 and cancels the first one's credits;
# warm: 8 + 6 + 1 + 0 + 0 = 15 cycles.
        .align  4
        .globl  t_two_loads
        .type   t_two_loads, @function
t_two_loads:
        lw      $t0, 0($a0)
        lw      $t1, 4($a0)
        addu    $v0, $t0, $t1
        jr      $ra
        nop
        .size   t_two_loads, . - t_two_loads

# MULT's time follows rs: 0x800 takes 10, so MFLO right after waits 9;
# warm: 1 + 1 + 1 + 10 + 1 + 1 = 15 cycles.
        .align  4
        .globl  t_mult_big_rs
        .type   t_mult_big_rs, @function
t_mult_big_rs:
        li      $t0, 0x800
        li      $t1, 3
        mult    $t0, $t1
        mflo    $v0
        jr      $ra
        nop
        .size   t_mult_big_rs, . - t_mult_big_rs

# The same product with the small operand in rs: 7, so 12 cycles.
        .align  4
        .globl  t_mult_small_rs
        .type   t_mult_small_rs, @function
t_mult_small_rs:
        li      $t0, 0x800
        li      $t1, 3
        mult    $t1, $t0
        mflo    $v0
        jr      $ra
        nop
        .size   t_mult_small_rs, . - t_mult_small_rs

# Loads off the RAM fast path between RAM ones, after cycles a straight run
# has counted: a scratchpad word (no access cost, no credits for its target),
# halfword loads from RAM, one of them into the register a pending load
# targets, and root counter 0 (its value is the time up to the load).
        .align  4
        .globl  t_mixed_loads
        .type   t_mixed_loads, @function
t_mixed_loads:
        lui     $t1, 0x1F80
        addiu   $t3, $zero, 5
        lhu     $t2, 2($a0)
        lw      $t0, 0($t1)
        addu    $t3, $t3, $t3
        lh      $t4, 6($a0)
        lh      $t4, 4($a0)
        nop
        addu    $v0, $t4, $t2
        lw      $t5, 8($t1)
        addu    $v0, $v0, $t0
        lhu     $t6, 0x1100($t1)
        addu    $v0, $v0, $t5
        jr      $ra
        addu    $v0, $v0, $t6
        .size   t_mixed_loads, . - t_mixed_loads

# A RAM load, then MULT and MFLO while its target still has credits: the
# multiplier's wait spends what is left of them, so the next two
# instructions are charged.
        .align  4
        .globl  t_mult_after_load
        .type   t_mult_after_load, @function
t_mult_after_load:
        lw      $t0, 0($a0)
        li      $t1, 0x800
        mult    $t1, $t1
        mflo    $v0
        addu    $v0, $v0, $t1
        addu    $v0, $v0, $t1
        jr      $ra
        addu    $v0, $v0, $t0
        .size   t_mult_after_load, . - t_mult_after_load

# MFC0 arrives like a load: it ends the credits being spent (here those a
# load into $zero committed to slot 0) before its own target becomes the
# index; the next block's load makes slot 0 the one spent again.
        .align  4
        .globl  t_zero_credits
        .type   t_zero_credits, @function
t_zero_credits:
        lw      $zero, 0($a0)
        nop
        mfc0    $t1, $12
        nop
        b       1f
        nop
1:      lw      $t2, 4($a0)
        nop
        nop
        jr      $ra
        addu    $v0, $t2, $t2
        .size   t_zero_credits, . - t_zero_credits

# Stores between RAM loads: a word (its low byte 0x5A), a halfword and a
# byte at a1 (main: 0x80180000), the word read back; the word's store comes
# with cycles counted since the last charge.
        .align  4
        .globl  t_stores
        .type   t_stores, @function
t_stores:
        lw      $t0, 0($a0)
        move    $t1, $a1
        addiu   $t2, $zero, 0x5A
        sw      $t2, 0($t1)
        lw      $t3, 4($a0)
        addiu   $t2, $t2, 1
        sh      $t2, 4($t1)
        sb      $t0, 6($t1)
        lw      $v0, 0($t1)
        jr      $ra
        addu    $v0, $v0, $t3
        .size   t_stores, . - t_stores

        .align  4
        .globl  main
        .type   main, @function
main:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $a0, timing_data
        jal     t_load_use
        nop
        jal     t_two_loads
        nop
        jal     t_mult_big_rs
        nop
        jal     t_mult_small_rs
        nop
        jal     t_mixed_loads
        nop
        jal     t_mult_after_load
        nop
        jal     t_zero_credits
        nop
        jal     t_stores
        lui     $a1, 0x8018
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8
        .size   main, . - main
