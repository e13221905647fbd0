# probe_pad_init2_args(type, dst): B(15h) PAD_init2 called with a2 and a3 set
# from a frame of its own; its result in the low byte, and bit 8 set when
# the call left a2 and a3 in the argument area at [sp+8] and [sp+0xC].
        .set    noreorder
        .text
        .globl  probe_pad_init2_args
        .ent    probe_pad_init2_args
probe_pad_init2_args:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $zero, 8($sp)
        sw      $zero, 12($sp)
        li      $a2, 0xA2A2A2A2
        li      $a3, 0xA3A3A3A3
        li      $t2, 0xB0
        jalr    $t2
        li      $t1, 0x15
        lw      $t0, 8($sp)
        lw      $t1, 12($sp)
        li      $t2, 0xA2A2A2A2
        li      $t3, 0xA3A3A3A3
        xor     $t0, $t0, $t2
        xor     $t1, $t1, $t3
        or      $t0, $t0, $t1
        sltiu   $t0, $t0, 1
        sll     $t0, $t0, 8
        andi    $v0, $v0, 0xFF
        or      $v0, $v0, $t0
        lw      $ra, 28($sp)
        jr      $ra
        addiu   $sp, $sp, 32
        .end    probe_pad_init2_args
