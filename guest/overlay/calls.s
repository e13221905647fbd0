# Guest calls between the functions of one block, linked at 0x80100000 and
# copied there by the tests (tests/overlay/native_call_test.cpp), which call
# each entry through the dispatcher:
#   c_twice (0x000): v0 = c_inc(c_inc(a0)), two calls that return
#   c_skip  (0x060): its callee c_past returns 8 bytes past the return address
#                    when a0 is not 0
#   c_deep  (0x0C0): v0 = a0 through a0 nested calls of itself
#   c_irq   (0x100): its callee c_unmask enables the pending line 6, so the
#                    interrupt comes inside the callee (handler at 0x200, counting
#                    at 0x80180000)
#   c_patch (0x180): stores a0 over c_inc2's second word, then v0 = c_inc2(a1) + 1
        .set    noreorder
        .set    noat

        .text
        .globl  c_twice
c_twice:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jal     c_inc
        nop
        jal     c_inc
        move    $a0, $v0
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .org    0x40
c_inc:
        jr      $ra
        addiu   $v0, $a0, 1

        .org    0x60
c_skip:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jal     c_past
        li      $v0, 1                          # c_past: v0 + 2
        addiu   $v0, $v0, 100                   # skipped by c_past's return
        addiu   $v0, $v0, 100
        addiu   $v0, $v0, 10
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .org    0xA0
c_past:
        beqz    $a0, 1f
        addiu   $v0, $v0, 2
        addiu   $ra, $ra, 8
1:      jr      $ra
        nop

        .org    0xC0
c_deep:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        beqz    $a0, 1f
        move    $v0, $zero
        jal     c_deep
        addiu   $a0, $a0, -1
        addiu   $v0, $v0, 1
1:      lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .org    0x100
c_irq:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jal     c_unmask
        nop
        addiu   $v0, $v0, 7
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .org    0x140
c_unmask:
        lui     $t0, 0xBF80
        li      $t1, 0x40
        sw      $t1, 0x1074($t0)                # I_MASK: line 6
        li      $v0, 4
1:      addiu   $v0, $v0, -1
        bnez    $v0, 1b
        nop
        jr      $ra
        addiu   $v0, $v0, 3

        .org    0x180
c_patch:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        lui     $t0, %hi(c_inc2)
        sw      $a0, %lo(c_inc2 + 4)($t0)
        jal     c_inc2
        move    $a0, $a1
        addiu   $v0, $v0, 1
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8

        .org    0x1C0
c_inc2:
        jr      $ra
        addiu   $v0, $a0, 1

# Line 6's handler: acknowledge it, count it at 0x80180000 (away from the
# code's page: a write there would make the module's candidates re-hash),
# return to EPC.
        .org    0x200
c_handler:
        lui     $k0, 0xBF80
        li      $k1, ~0x40
        sw      $k1, 0x1070($k0)                # I_STAT
        lui     $k0, 0x8018
        lw      $k1, 0($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, 0($k0)
        mfc0    $k0, $14                        # EPC
        nop
        jr      $k0
        rfe
