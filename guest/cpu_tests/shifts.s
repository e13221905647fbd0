# Shifts by a constant and by a register (only its low five bits count).
        .set    noreorder
        .set    noat
        .include "check.inc"
        .text
        .globl  main
main:
        TEST_BEGIN
        li      $t0, 0x80000001
        sll     $t2, $t0, 1
        CHECK   $t2, 0x00000002
        sll     $t2, $t0, 31
        CHECK   $t2, 0x80000000
        srl     $t2, $t0, 1
        CHECK   $t2, 0x40000000
        srl     $t2, $t0, 31
        CHECK   $t2, 1
        sra     $t2, $t0, 1
        CHECK   $t2, 0xC0000000
        sra     $t2, $t0, 31
        CHECK   $t2, 0xFFFFFFFF
        li      $t3, 0x7FFFFFFF
        sra     $t2, $t3, 30
        CHECK   $t2, 1

        li      $t1, 33                 # shifts by 33 & 31 = 1
        sllv    $t2, $t0, $t1
        CHECK   $t2, 0x00000002
        srlv    $t2, $t0, $t1
        CHECK   $t2, 0x40000000
        srav    $t2, $t0, $t1
        CHECK   $t2, 0xC0000000
        li      $t1, 0xFFFFFFE0         # low five bits 0: no shift
        sllv    $t2, $t0, $t1
        CHECK   $t2, 0x80000001
        srav    $t2, $t0, $t1
        CHECK   $t2, 0x80000001
        li      $t1, 4
        srlv    $t1, $t0, $t1           # rd = rs: the amount is read first
        CHECK   $t1, 0x08000000
        sll     $zero, $zero, 0         # nop
        CHECK   $zero, 0
        TEST_END
