# Multiply and divide: signed and unsigned 64-bit products, quotients and
# remainders, division by zero, the one overflowing signed division, and the
# HI/LO moves.
        .set    noreorder
        .set    noat
        .include "check.inc"
        .text
        .globl  main
main:
        TEST_BEGIN
        li      $t0, -3
        li      $t1, 5
        mult    $t0, $t1
        mfhi    $t2
        mflo    $t3
        CHECK   $t2, 0xFFFFFFFF
        CHECK   $t3, 0xFFFFFFF1
        multu   $t0, $t1                # 0xFFFFFFFD * 5
        mfhi    $t2
        mflo    $t3
        CHECK   $t2, 4
        CHECK   $t3, 0xFFFFFFF1
        li      $t0, 0x80000000
        mult    $t0, $t0                # (-2^31)^2 = 2^62
        mfhi    $t2
        mflo    $t3
        CHECK   $t2, 0x40000000
        CHECK   $t3, 0
        li      $t0, 0x12345678
        li      $t1, 0x9ABCDEF0
        multu   $t0, $t1
        mfhi    $t2
        mflo    $t3
        CHECK   $t2, 0x0B00EA4E
        CHECK   $t3, 0x242D2080

        li      $t0, -7
        li      $t1, 2
        div     $zero, $t0, $t1                # truncates toward zero
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 0xFFFFFFFD
        CHECK   $t3, 0xFFFFFFFF
        divu    $zero, $t0, $t1
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 0x7FFFFFFC
        CHECK   $t3, 1

        li      $t0, -5                 # division by zero
        div     $zero, $t0, $zero
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 1
        CHECK   $t3, 0xFFFFFFFB
        li      $t0, 5
        div     $zero, $t0, $zero
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 0xFFFFFFFF
        CHECK   $t3, 5
        div     $zero, $zero, $zero
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 0xFFFFFFFF
        CHECK   $t3, 0
        li      $t0, 0x80000001
        divu    $zero, $t0, $zero
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 0xFFFFFFFF
        CHECK   $t3, 0x80000001

        li      $t0, 0x80000000         # the one signed quotient that overflows
        li      $t1, -1
        div     $zero, $t0, $t1
        mflo    $t2
        mfhi    $t3
        CHECK   $t2, 0x80000000
        CHECK   $t3, 0

        li      $t0, 0x11223344
        li      $t1, 0x55667788
        mthi    $t0
        mtlo    $t1
        mfhi    $t2
        mflo    $t3
        CHECK   $t2, 0x11223344
        CHECK   $t3, 0x55667788
        TEST_END
