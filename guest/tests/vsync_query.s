# A library-style vblank query, the routine that runtime/vsync_hle.cpp
# replaces natively, and a main that calls it.
#
#   u32 vsync_query(s32 mode)
#     mode < 0   the vblank count (the word vsync_counter, which a vblank
#                handler counts up)
#     mode 0     root-counter-1 ticks (hblanks) since the previous call, with
#                bit 31 the GPU's odd/even line flag (GPU status bit 31)
#     mode n > 0 waits until n vblanks have passed since the last wait, then
#                returns the vblank count
#
# Like the routines of its kind it reaches the hardware only through pointer
# variables (vsync_gpustat_ptr holds the GPU status register's address,
# vsync_timer1_ptr root counter 1's), and it reads the GPU status and root
# counter 1 up front, whatever the mode.
#
# Layout (offsets from vsync_query), which the replacement mirrors: the
# prologue runs from 0 to 0x3F, ending in the branch on the mode; the vblank
# count path is the block at 0x40; the shared epilogue starts at 0x130, so a
# negative mode fetches the lines at 0x00-0x40, 0x130 and 0x140 and leaves
# its blocks at 0x40, 0x130 and the return address.
#
# main calls vsync_query(-1) and vsync_query(0) and stores both results in
# vq_out; it returns their sum.
        .set    noreorder
        .set    noat

        .data
        .align  2
        .globl  vsync_gpustat_ptr
vsync_gpustat_ptr:
        .word   0x1F801814
        .globl  vsync_timer1_ptr
vsync_timer1_ptr:
        .word   0x1F801110
        .globl  vsync_counter
vsync_counter:
        .word   0
        .globl  vsync_timer1_cache
vsync_timer1_cache:
        .word   0
        .globl  vsync_last_wait
vsync_last_wait:
        .word   0

        .bss
        .align  2
        .globl  vq_out
vq_out:
        .space  8

        .section .text.vsync_query, "ax"
        .align  4
        .globl  vsync_query
        .type   vsync_query, @function
vsync_query:
        addiu   $sp, $sp, -32                   # 0x00
        sw      $ra, 24($sp)
        sw      $s1, 20($sp)
        sw      $s0, 16($sp)
        move    $s1, $a0                        # 0x10
        lui     $t0, %hi(vsync_gpustat_ptr)
        lw      $t0, %lo(vsync_gpustat_ptr)($t0)
        lui     $t1, %hi(vsync_timer1_ptr)
        lw      $s0, 0($t0)                     # 0x20: GPU status
        lw      $t1, %lo(vsync_timer1_ptr)($t1)
        lui     $t2, %hi(vsync_timer1_cache)
        lw      $v0, 0($t1)                     # root counter 1
        lw      $t3, %lo(vsync_timer1_cache)($t2)  # 0x30
        andi    $v0, $v0, 0xFFFF
        bgez    $s1, vq_modes
        nop
        lui     $t5, %hi(vsync_counter)         # 0x40: mode < 0
        lw      $v0, %lo(vsync_counter)($t5)
        b       vq_done
        nop

vq_modes:                                       # 0x50
        # s1 = mode >= 0, s0 = GPU status, v0 = root counter 1, t3 = its value at the previous call
        sw      $v0, %lo(vsync_timer1_cache)($t2)
        bne     $s1, $zero, vq_wait
        subu    $v0, $v0, $t3
        andi    $v0, $v0, 0xFFFF                # hblanks since the previous call
        srl     $t4, $s0, 31
        sll     $t4, $t4, 31
        b       vq_done
        or      $v0, $v0, $t4
vq_wait:
        lui     $t5, %hi(vsync_counter)
        lui     $t7, %hi(vsync_last_wait)
        lw      $t8, %lo(vsync_last_wait)($t7)
        nop
        addu    $t8, $t8, $s1                   # the count to wait for
vq_poll:
        lw      $t6, %lo(vsync_counter)($t5)
        nop
        subu    $t9, $t6, $t8
        bltz    $t9, vq_poll
        nop
        sw      $t6, %lo(vsync_last_wait)($t7)
        b       vq_done
        move    $v0, $t6

        # Padding: the epilogue sits at offset 0x130, the layout the
        # replacement mirrors.
        .space  0x130 - (. - vsync_query)
vq_done:                                        # 0x130
        lw      $ra, 24($sp)
        lw      $s1, 20($sp)
        lw      $s0, 16($sp)
        jr      $ra
        addiu   $sp, $sp, 32                    # 0x140
        .size   vsync_query, . - vsync_query

        .text
        .align  4
        .globl  main
        .type   main, @function
main:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $s0, 16($sp)
        jal     vsync_query
        li      $a0, -1
        lui     $t0, %hi(vq_out)
        sw      $v0, %lo(vq_out)($t0)
        move    $s0, $v0
        jal     vsync_query
        move    $a0, $zero
        lui     $t0, %hi(vq_out)
        sw      $v0, %lo(vq_out + 4)($t0)
        addu    $v0, $v0, $s0
        lw      $s0, 16($sp)
        lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
        .size   main, . - main
