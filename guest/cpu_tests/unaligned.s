# Byte, halfword and unaligned word access: sign and zero extension, LWL/LWR
# at every offset and as pairs, SWL/SWR at every offset, little-endian.
        .set    noreorder
        .set    noat
        .include "check.inc"

        .data
        .align  2
bytes:  .byte   0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07
        .byte   0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
        .byte   0x80, 0x81, 0x7F, 0xFF
        .align  2
store:  .space  16

        .text
        .globl  main
main:
        TEST_BEGIN
        la      $a0, bytes
        lb      $t2, 16($a0)
        nop
        CHECK   $t2, 0xFFFFFF80
        lbu     $t2, 16($a0)
        nop
        CHECK   $t2, 0x80
        lb      $t2, 18($a0)
        nop
        CHECK   $t2, 0x7F
        lh      $t2, 16($a0)
        nop
        CHECK   $t2, 0xFFFF8180
        lhu     $t2, 16($a0)
        nop
        CHECK   $t2, 0x8180
        lh      $t2, 18($a0)
        nop
        CHECK   $t2, 0xFFFFFF7F

        .macro  LWL_CASE off, expect
        li      $t2, 0xAABBCCDD
        lwl     $t2, \off($a0)
        nop
        CHECK   $t2, \expect
        .endm
        .macro  LWR_CASE off, expect
        li      $t2, 0xAABBCCDD
        lwr     $t2, \off($a0)
        nop
        CHECK   $t2, \expect
        .endm
        LWL_CASE 0, 0x00BBCCDD
        LWL_CASE 1, 0x0100CCDD
        LWL_CASE 2, 0x020100DD
        LWL_CASE 3, 0x03020100
        LWR_CASE 0, 0x03020100
        LWR_CASE 1, 0xAA030201
        LWR_CASE 2, 0xAABB0302
        LWR_CASE 3, 0xAABBCC03

        .macro  UNALIGNED_LOAD base, expect
        lwr     $t2, \base($a0)
        lwl     $t2, \base+3($a0)
        nop
        CHECK   $t2, \expect
        .endm
        UNALIGNED_LOAD 1, 0x04030201
        UNALIGNED_LOAD 2, 0x05040302
        UNALIGNED_LOAD 3, 0x06050403

        la      $a1, store
        li      $t0, 0x11223344
        li      $t1, 0xEEEEEEEE
        .macro  UNALIGNED_STORE base, lo, hi
        sw      $t1, 0($a1)
        sw      $t1, 4($a1)
        swr     $t0, \base($a1)
        swl     $t0, \base+3($a1)
        lw      $t2, 0($a1)
        lw      $t3, 4($a1)
        nop
        CHECK   $t2, \lo
        CHECK   $t3, \hi
        .endm
        UNALIGNED_STORE 1, 0x223344EE, 0xEEEEEE11
        UNALIGNED_STORE 2, 0x3344EEEE, 0xEEEE1122
        UNALIGNED_STORE 3, 0x44EEEEEE, 0xEE112233

        sw      $t1, 0($a1)             # SWL at offset 3 and SWR at offset 0 store the whole word
        swl     $t0, 3($a1)
        lw      $t2, 0($a1)
        nop
        CHECK   $t2, 0x11223344
        sw      $t1, 0($a1)
        swr     $t0, 0($a1)
        lw      $t2, 0($a1)
        nop
        CHECK   $t2, 0x11223344

        li      $t0, 0x12345678         # SB and SH store the low byte and halfword
        sw      $t1, 8($a1)
        sb      $t0, 9($a1)
        sh      $t0, 10($a1)
        lw      $t2, 8($a1)
        nop
        CHECK   $t2, 0x567878EE
        TEST_END
