# Branches and jumps: taken and not taken, the delay slot (always executed,
# after the condition was read), the link register of the AL forms, calls and
# returns through JAL/JALR/JR, and a counted loop.
        .set    noreorder
        .set    noat
        .include "check.inc"
        .text
        .globl  main
main:
        TEST_BEGIN
        li      $t0, 1
        li      $t1, 1

        move    $t3, $zero              # BEQ taken: slot runs, fall-through skipped
        beq     $t0, $t1, 1f
        addiu   $t3, $t3, 1
        addiu   $t3, $t3, 100
1:      CHECK   $t3, 1

        move    $t3, $zero              # BNE not taken: slot and fall-through run
        bne     $t0, $t1, 2f
        addiu   $t3, $t3, 1
        addiu   $t3, $t3, 10
2:      CHECK   $t3, 11

        beq     $t0, $t1, 3f            # the condition is read before the slot changes t0
        addiu   $t0, $t0, 1
        b       test_failed
        nop
3:      CHECK   $t0, 2

        li      $t2, -1
        move    $t3, $zero
        blez    $zero, 4f               # 0 <= 0
        nop
        addiu   $t3, $t3, 1
4:      blez    $t1, 5f                 # 1 > 0: not taken
        nop
        addiu   $t3, $t3, 2
5:      blez    $t2, 6f
        nop
        addiu   $t3, $t3, 4
6:      bgtz    $zero, 7f
        nop
        addiu   $t3, $t3, 8
7:      bgtz    $t1, 8f
        nop
        addiu   $t3, $t3, 16
8:      bltz    $t2, 9f
        nop
        addiu   $t3, $t3, 32
9:      bltz    $zero, 10f
        nop
        addiu   $t3, $t3, 64
10:     bgez    $zero, 11f
        nop
        addiu   $t3, $t3, 128
11:     bgez    $t2, 12f
        nop
        addiu   $t3, $t3, 256
12:     CHECK   $t3, 2 + 8 + 64 + 256

        bltzal  $t1, test_failed        # not taken, but ra is still written
        nop
13:     la      $t4, 13b
        CHECK_SAME $ra, $t4
        bgezal  $zero, 15f              # taken
        nop
14:     b       test_failed
        nop
15:     la      $t4, 14b
        CHECK_SAME $ra, $t4

        li      $t3, 7
        jal     add_one                 # the slot runs before the callee
        addiu   $t3, $t3, 1
16:     CHECK   $v1, 9
        la      $t4, 16b
        CHECK_SAME $ra, $t4

        la      $t5, add_one
        jalr    $t5                     # rd = ra: a call
        li      $t3, 20
17:     CHECK   $v1, 21
        la      $t4, 17b
        CHECK_SAME $ra, $t4

        la      $t5, return_via_a1
        jalr    $a1, $t5                # rd = a1: a jump that leaves its link in a1
        li      $v1, 0
18:     CHECK   $v1, 0x55
        la      $t4, 18b
        CHECK_SAME $a1, $t4

        j       19f
        li      $t3, 3
        b       test_failed
        nop
19:     CHECK   $t3, 3

        li      $t0, 10                 # a counted loop: sum 10..1
        move    $t1, $zero
20:     addu    $t1, $t1, $t0
        addiu   $t0, $t0, -1
        bnez    $t0, 20b
        nop
        CHECK   $t1, 55
        TEST_END

add_one:
        jr      $ra
        addiu   $v1, $t3, 1

return_via_a1:
        jr      $a1
        li      $v1, 0x55
