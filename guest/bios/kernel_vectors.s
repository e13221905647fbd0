# Kernel entry points that must be written by hand: the exception handler and
# its return, the A/B/C call dispatchers, the system-call wrappers, setjmp and
# longjmp, the jump into a loaded executable, and the entries whose form
# programs rely on (PAD_init2, GetConf, the warm boot).

        .text

# --- Exception handler ------------------------------------------------------
# Reached from the vector at 0x80000080 (lui k0 / addiu k0 / jr k0). Saves the
# interrupted context into the current thread's TCB, handles the exception on
# the kernel's own stack and returns through return_from_exception.
#
# The instruction at EPC is always re-executed: in this console's runtime an
# interrupt is taken between instructions, so it has not run yet (no skip over
# a GTE command as on the original hardware).
        .set    noreorder
        .set    noat
        .globl  exception_handler
        .ent    exception_handler
exception_handler:
        lw      $k0, 0x108($zero)         # PCB
        nop
        lw      $k0, 0($k0)               # current TCB
        nop
        addiu   $k0, $k0, 8               # its r0 slot
        sw      $1, 4($k0)
        sw      $2, 8($k0)
        sw      $3, 12($k0)
        sw      $4, 16($k0)
        sw      $5, 20($k0)
        sw      $6, 24($k0)
        sw      $7, 28($k0)
        sw      $8, 32($k0)
        sw      $9, 36($k0)
        sw      $10, 40($k0)
        sw      $11, 44($k0)
        sw      $12, 48($k0)
        sw      $13, 52($k0)
        sw      $14, 56($k0)
        sw      $15, 60($k0)
        sw      $16, 64($k0)
        sw      $17, 68($k0)
        sw      $18, 72($k0)
        sw      $19, 76($k0)
        sw      $20, 80($k0)
        sw      $21, 84($k0)
        sw      $22, 88($k0)
        sw      $23, 92($k0)
        sw      $24, 96($k0)
        sw      $25, 100($k0)
        sw      $27, 108($k0)
        sw      $28, 112($k0)
        sw      $29, 116($k0)
        sw      $30, 120($k0)
        sw      $31, 124($k0)
        mfhi    $1
        sw      $1, 0x84($k0)
        mflo    $1
        sw      $1, 0x88($k0)
        mfc0    $1, $12
        sw      $1, 0x8C($k0)
        mfc0    $a0, $13
        mfc0    $1, $14
        sw      $a0, 0x90($k0)
        sw      $1, 0x80($k0)
        la      $sp, k_exception_stack_top
        jal     k_exception
        move    $fp, $sp
        # A system call returns at once; an interrupt goes on at the hook
        # (HookEntryInt's jump buffer, by default the return below) with
        # v0 = 1, as if its setjmp returned 1.
        beqz    $v0, return_from_exception
        lui     $a0, %hi(g_entry_hook)
        lw      $a0, %lo(g_entry_hook)($a0)
        j       k_longjmp
        li      $a1, 1
        .end    exception_handler

# return_from_exception: resumes the current thread (which a thread change
# inside the handler may have replaced) from its TCB.
        .globl  return_from_exception
        .ent    return_from_exception
return_from_exception:
        lw      $k0, 0x108($zero)
        nop
        lw      $k0, 0($k0)
        nop
        lw      $1, 0x94($k0)             # SR as it was at entry; RFE pops it
        nop
        mtc0    $1, $12
        lw      $1, 0x8C($k0)
        nop
        mthi    $1
        lw      $1, 0x90($k0)
        nop
        mtlo    $1
        lw      $1, 0x0C($k0)
        lw      $2, 0x10($k0)
        lw      $3, 0x14($k0)
        lw      $4, 0x18($k0)
        lw      $5, 0x1C($k0)
        lw      $6, 0x20($k0)
        lw      $7, 0x24($k0)
        lw      $8, 0x28($k0)
        lw      $9, 0x2C($k0)
        lw      $10, 0x30($k0)
        lw      $11, 0x34($k0)
        lw      $12, 0x38($k0)
        lw      $13, 0x3C($k0)
        lw      $14, 0x40($k0)
        lw      $15, 0x44($k0)
        lw      $16, 0x48($k0)
        lw      $17, 0x4C($k0)
        lw      $18, 0x50($k0)
        lw      $19, 0x54($k0)
        lw      $20, 0x58($k0)
        lw      $21, 0x5C($k0)
        lw      $22, 0x60($k0)
        lw      $23, 0x64($k0)
        lw      $24, 0x68($k0)
        lw      $25, 0x6C($k0)
        lw      $27, 0x74($k0)
        lw      $28, 0x78($k0)
        lw      $29, 0x7C($k0)
        lw      $30, 0x80($k0)
        lw      $31, 0x84($k0)
        lw      $k0, 0x88($k0)            # EPC
        nop
        jr      $k0
        rfe
        .end    return_from_exception
        .set    at
        .set    reorder

# --- A/B/C call dispatchers ---------------------------------------------------
# The stubs at 0xA0/0xB0/0xC0 jump here with the function number in t1.
# Numbers outside a table go to k_bad_call, which reports them.
        .globl  a0_dispatch
        .ent    a0_dispatch
a0_dispatch:
        sltiu   $t0, $t1, 0xC0
        beqz    $t0, 1f
        sll     $t0, $t1, 2
        lw      $t0, 0x200($t0)
        jr      $t0
1:      move    $a1, $t1
        li      $a0, 0xA0
        j       k_bad_call
        .end    a0_dispatch

        .globl  b0_dispatch
        .ent    b0_dispatch
b0_dispatch:
        sltiu   $t0, $t1, 0x100
        beqz    $t0, 1f
        sll     $t0, $t1, 2
        la      $t2, k_cb_tables + 0x200
        addu    $t0, $t0, $t2
        lw      $t0, 0($t0)
        jr      $t0
1:      move    $a1, $t1
        li      $a0, 0xB0
        j       k_bad_call
        .end    b0_dispatch

        # C numbers from 0x80 up read the B table, which follows the C table.
        .globl  c0_dispatch
        .ent    c0_dispatch
c0_dispatch:
        sltiu   $t0, $t1, 0x180
        beqz    $t0, 1f
        sll     $t0, $t1, 2
        la      $t2, k_cb_tables
        addu    $t0, $t0, $t2
        lw      $t0, 0($t0)
        jr      $t0
1:      move    $a1, $t1
        li      $a0, 0xC0
        j       k_bad_call
        .end    c0_dispatch

# --- System calls ---------------------------------------------------------------
        .globl  k_enter_critical
        .ent    k_enter_critical
k_enter_critical:
        li      $a0, 1
        syscall
        jr      $ra
        .end    k_enter_critical

        .globl  k_exit_critical
        .ent    k_exit_critical
k_exit_critical:
        li      $a0, 2
        syscall
        jr      $ra
        .end    k_exit_critical

        # k_change_thread_sys(tcb): system call 3 with the new TCB in a1.
        .globl  k_change_thread_sys
        .ent    k_change_thread_sys
k_change_thread_sys:
        move    $a1, $a0
        li      $a0, 3
        syscall
        jr      $ra
        .end    k_change_thread_sys

# --- setjmp / longjmp (buffer: ra, sp, fp, s0..s7, gp) ----------------------------
        .globl  k_setjmp
        .ent    k_setjmp
k_setjmp:
        sw      $ra, 0($a0)
        sw      $sp, 4($a0)
        sw      $fp, 8($a0)
        sw      $s0, 12($a0)
        sw      $s1, 16($a0)
        sw      $s2, 20($a0)
        sw      $s3, 24($a0)
        sw      $s4, 28($a0)
        sw      $s5, 32($a0)
        sw      $s6, 36($a0)
        sw      $s7, 40($a0)
        sw      $gp, 44($a0)
        move    $v0, $zero
        jr      $ra
        .end    k_setjmp

        .globl  k_longjmp
        .ent    k_longjmp
k_longjmp:
        lw      $ra, 0($a0)
        lw      $sp, 4($a0)
        lw      $fp, 8($a0)
        lw      $s0, 12($a0)
        lw      $s1, 16($a0)
        lw      $s2, 20($a0)
        lw      $s3, 24($a0)
        lw      $s4, 28($a0)
        lw      $s5, 32($a0)
        lw      $s6, 36($a0)
        lw      $s7, 40($a0)
        lw      $gp, 44($a0)
        move    $v0, $a1
        jr      $ra
        .end    k_longjmp

# --- Entering a loaded executable ---------------------------------------------------
# k_exec_call(header a0, sp a1, arg0 a2, arg1 a3): saves the caller's ra, sp,
# fp, gp and s0 in the header, starts the program at pc0 with gp0, the given
# stack (0 keeps the current one), a0 = arg0 and a1 = arg1, and returns 1
# when the program returns.
        .globl  k_exec_call
        .ent    k_exec_call
k_exec_call:
        sw      $ra, 0x28($a0)
        sw      $sp, 0x2C($a0)
        sw      $fp, 0x30($a0)
        sw      $gp, 0x34($a0)
        sw      $s0, 0x38($a0)
        move    $s0, $a0
        beqz    $a1, 1f
        move    $sp, $a1
        move    $fp, $a1
1:      lw      $gp, 0x04($s0)
        lw      $t0, 0x00($s0)
        move    $a0, $a2
        move    $a1, $a3
        jalr    $t0
        # The program returned: the caller's registers back.
        lw      $ra, 0x28($s0)
        lw      $sp, 0x2C($s0)
        lw      $fp, 0x30($s0)
        lw      $gp, 0x34($s0)
        lw      $s0, 0x38($s0)
        li      $v0, 1
        jr      $ra
        .end    k_exec_call

        .set    noreorder

# --- PAD_init2 --------------------------------------------------------------------
# B(15h) PAD_init2(type, dst, a2, a3) writes its third and fourth arguments
# back to the caller's argument area at [sp+8] and [sp+0xC], as the
# console's does (callers find them there).
        .globl  k_pad_init2_entry
        .ent    k_pad_init2_entry
k_pad_init2_entry:
        sw      $a2, 8($sp)
        j       k_pad_init2
        sw      $a3, 12($sp)
        .end    k_pad_init2_entry

# --- GPU_dw -------------------------------------------------------------------------------
# A(46h) GPU_dw(x, y, w, h, src) leaves y, w, h and the end address in the
# caller's argument area at [sp+4..0x10], as the console's does.
        .globl  k_gpu_dw_entry
        .ent    k_gpu_dw_entry
k_gpu_dw_entry:
        sw      $a1, 4($sp)
        sw      $a2, 8($sp)
        sw      $a3, 12($sp)
        lw      $t0, 16($sp)
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        jal     k_gpu_dw
        sw      $t0, 16($sp)
        lw      $ra, 20($sp)
        addiu   $sp, $sp, 24
        jr      $ra
        sw      $v0, 16($sp)
        .end    k_gpu_dw_entry

# --- GetConf ----------------------------------------------------------------------------
# A(9Dh) GetConf(evcb_dst, tcb_dst, stack_dst). Its first two instructions
# are "lui rX, hi" and "lw rY, lo+8(rX)": programs rebuild the address of the
# configuration words from them and change the words directly.
        .globl  k_get_conf
        .ent    k_get_conf
k_get_conf:
        lui     $t0, %hi(g_conf_words + 8)
        lw      $t1, %lo(g_conf_words + 8)($t0)     # stack top
        lw      $t2, %lo(g_conf_words + 4)($t0)     # events
        lw      $t3, %lo(g_conf_words)($t0)         # threads
        beqz    $a0, 1f
        nop
        sw      $t2, 0($a0)
1:      beqz    $a1, 2f
        nop
        sw      $t3, 0($a1)
2:      beqz    $a2, 3f
        nop
        sw      $t1, 0($a2)
3:      jr      $ra
        nop
        .end    k_get_conf

# --- Warm boot ------------------------------------------------------------------------------
# A(A0h) _boot(): interrupts off, the boot stack, the kernel again.
        .globl  k_boot
        .ent    k_boot
k_boot:
        mtc0    $zero, $12
        li      $sp, 0x801FFF00
        j       kernel_warm_boot
        move    $fp, $sp
        .end    k_boot
        .set    reorder

# The configuration words: threads, events, stack top (16-aligned, so that
# the halves GetConf's first instructions carry address all three).
        .data
        .balign 16
        .globl  g_conf_words
g_conf_words:
        .word   4, 16, 0x801FFF00
        .text

# --- Exception stack -------------------------------------------------------------------
        .section .bss
        .balign 8
k_exception_stack:
        .space  0x1000
        .globl  k_exception_stack_top
k_exception_stack_top:

# --- Table entries without a function ------------------------------------------
# t1 still holds the number the caller asked for.
        .text
        .globl  k_a_unimplemented
        .ent    k_a_unimplemented
k_a_unimplemented:
        move    $a1, $t1
        li      $a0, 0xA0
        j       k_bad_call
        .end    k_a_unimplemented

        .globl  k_b_unimplemented
        .ent    k_b_unimplemented
k_b_unimplemented:
        move    $a1, $t1
        li      $a0, 0xB0
        j       k_bad_call
        .end    k_b_unimplemented

        .globl  k_c_unimplemented
        .ent    k_c_unimplemented
k_c_unimplemented:
        move    $a1, $t1
        li      $a0, 0xC0
        j       k_bad_call
        .end    k_c_unimplemented
