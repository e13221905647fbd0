# Start-up of a bare guest program: set gp, clear bss, call main, and return
# to whoever started the program with main's result in v0 (a runner that
# starts it with ra = 0 sees the guest return).
        .set    noreorder
        .section .text.start, "ax"
        .globl  _start
        .ent    _start
_start:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $gp, _gp
        la      $t0, __bss_start
        la      $t1, __bss_end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      jal     main
        nop
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8
        .end    _start
