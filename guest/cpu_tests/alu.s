# ALU instructions: register and immediate forms, the set-on-less-than
# family, and writes to $zero. ADD/ADDI/SUB wrap like their unsigned forms.
        .set    noreorder
        .set    noat
        .include "check.inc"
        .text
        .globl  main
main:
        TEST_BEGIN
        li      $t0, 0x7FFFFFFF
        li      $t1, 1
        add     $t2, $t0, $t1
        CHECK   $t2, 0x80000000
        addu    $t2, $t0, $t1
        CHECK   $t2, 0x80000000
        addi    $t2, $t0, 1
        CHECK   $t2, 0x80000000
        li      $t0, 0x80000000
        sub     $t2, $t0, $t1
        CHECK   $t2, 0x7FFFFFFF
        subu    $t2, $zero, $t1
        CHECK   $t2, 0xFFFFFFFF
        addiu   $t2, $zero, -32768
        CHECK   $t2, 0xFFFF8000
        addiu   $t2, $t1, 0x7FFF
        CHECK   $t2, 0x8000

        li      $t0, 0xF0F0F0F0
        li      $t1, 0x0FF00FF0
        and     $t2, $t0, $t1
        CHECK   $t2, 0x00F000F0
        or      $t2, $t0, $t1
        CHECK   $t2, 0xFFF0FFF0
        xor     $t2, $t0, $t1
        CHECK   $t2, 0xFF00FF00
        nor     $t2, $t0, $t1
        CHECK   $t2, 0x000F000F
        andi    $t2, $t0, 0xFFFF
        CHECK   $t2, 0xF0F0
        ori     $t2, $t0, 0x8001
        CHECK   $t2, 0xF0F0F0F1
        xori    $t2, $t0, 0xFFFF
        CHECK   $t2, 0xF0F00F0F
        lui     $t2, 0x8001
        CHECK   $t2, 0x80010000

        li      $t0, -5
        li      $t1, 3
        slt     $t2, $t0, $t1
        CHECK   $t2, 1
        slt     $t2, $t1, $t0
        CHECK   $t2, 0
        sltu    $t2, $t0, $t1
        CHECK   $t2, 0
        sltu    $t2, $t1, $t0
        CHECK   $t2, 1
        slti    $t2, $t0, -4
        CHECK   $t2, 1
        slti    $t2, $t0, -5
        CHECK   $t2, 0
        sltiu   $t2, $t1, -1            # the immediate is sign-extended, then compared unsigned
        CHECK   $t2, 1
        sltiu   $t2, $t0, 0x7FFF
        CHECK   $t2, 0

        addiu   $zero, $zero, 5         # $zero stays zero
        CHECK   $zero, 0
        lui     $zero, 0x1234
        or      $t2, $zero, $zero
        CHECK   $t2, 0
        TEST_END
