# Control flow and instruction classes that compilers rarely produce, each
# leaving its result in the word array `flow_out` (see the comments for the
# expected values). main returns the sum of the words in v0.
#
# Covered: a function with two entries sharing one body, a function running
# off its end into the next, a jump table reached by jr through data, a branch
# into the middle of another function, a branch to a delay slot, BLTZAL and
# BGEZAL taken and not, JALR linking into another register, a load in a delay
# slot, LWL/LWR/SWL/SWR at every offset, signed loads, the divide corner cases,
# MTHI/MTLO, COP0 moves, GTE register moves and a command, LWC2/SWC2, and a
# call to an address without code on a path never taken.
        .set    noreorder
        .set    noat

        .data
        .align  2
flow_src:
        .word   0x44332211, 0x88776655, 0xCCBBAA99
flow_jt:
        .word   jt_case0, jt_case1, jt_case2

        .bss
        .align  2
        .globl  flow_out
flow_out:
        .space  4 * 64

        .text

# --- two entries, one body: twice(a0) = 2*a0 + 1 through `twice_mid`, and
# twice_entry(a0) first adds 10 ---
        .globl  twice_entry
        .type   twice_entry, @function
twice_entry:
        addiu   $a0, $a0, 10
        .globl  twice_mid
twice_mid:
        addu    $v0, $a0, $a0
        jr      $ra
        addiu   $v0, $v0, 1
        .size   twice_entry, . - twice_entry

# --- ft_first runs off its end into ft_second: v0 = (a0 + 3) * 2 ---
        .globl  ft_first
        .type   ft_first, @function
ft_first:
        addiu   $a0, $a0, 3
        .size   ft_first, . - ft_first
        .globl  ft_second
        .type   ft_second, @function
ft_second:
        jr      $ra
        addu    $v0, $a0, $a0
        .size   ft_second, . - ft_second

# --- jump table: jt(a0) = 100 + 11 * a0 for a0 in 0..2 ---
        .globl  jt
        .type   jt, @function
jt:
        lui     $t0, %hi(flow_jt)
        addiu   $t0, $t0, %lo(flow_jt)
        sll     $t1, $a0, 2
        addu    $t0, $t0, $t1
        lw      $t2, 0($t0)
        nop
        jr      $t2
        nop
jt_case0:
        jr      $ra
        li      $v0, 100
jt_case1:
        jr      $ra
        li      $v0, 111
jt_case2:
        jr      $ra
        li      $v0, 122
        .size   jt, . - jt

# --- tail: branches into the middle of tail_target: v0 = a0 + 1000 ---
        .globl  tail
        .type   tail, @function
tail:
        b       tail_target_mid
        addiu   $a0, $a0, 900
        .size   tail, . - tail
        .globl  tail_target
        .type   tail_target, @function
tail_target:
        addiu   $a0, $a0, 5000
tail_target_mid:
        jr      $ra
        addiu   $v0, $a0, 100
        .size   tail_target, . - tail_target

# --- slot: a branch whose target is the delay slot of another branch ---
# slot(a0): a0 != 0 -> v0 = 7 + 1 = 8; a0 == 0 -> the slot entered directly,
# then what follows it: v0 = 7 + 2 = 9
        .globl  slot
        .type   slot, @function
slot:
        li      $v0, 0
        beq     $a0, $zero, 1f
        nop
        b       2f
        li      $v0, 7          # delay slot, entered directly as well
        jr      $ra
        addiu   $v0, $v0, 2
1:      b       slot + 16
        nop
2:      jr      $ra
        addiu   $v0, $v0, 1
        .size   slot, . - slot

# --- links: BLTZAL/BGEZAL and JALR into another register: v0 = 3, and the
# word 0x40 gets the offset of the instruction after the not-taken BGEZAL ---
        .globl  links
        .type   links, @function
links:
        move    $t9, $ra
        li      $v0, 0
        li      $t7, 0
        li      $t0, -1
        bltzal  $t0, link_add1      # taken: v0 = 1
        nop
        bgezal  $t0, link_add1      # not taken, still links
        nop
        move    $t8, $ra            # links + 32
        li      $t7, 1
        la      $t1, link_add1
        jalr    $t3, $t1            # v0 = 2, comes back through t3
        nop
        addiu   $v0, $v0, 1
        move    $ra, $t9
        la      $t1, flow_out
        la      $t2, links
        subu    $t8, $t8, $t2
        sw      $t8, 0x40($t1)
        jr      $ra
        nop
        .size   links, . - links
        .globl  link_add1
        .type   link_add1, @function
link_add1:
        bne     $t7, $zero, 1f
        addiu   $v0, $v0, 1
        jr      $ra
        nop
1:      jr      $t3
        nop
        .size   link_add1, . - link_add1

# --- memory: unaligned words, signed loads, a load used in its delay slot ---
        .globl  mem
        .type   mem, @function
mem:
        la      $t0, flow_src
        la      $t1, flow_out
        li      $t2, 0
        lwl     $t2, 0($t0)         # offset 0: 0x11000000
        sw      $t2, 0x00($t1)
        li      $t2, 0
        lwl     $t2, 1($t0)         # 0x22110000
        sw      $t2, 0x04($t1)
        li      $t2, 0
        lwl     $t2, 2($t0)         # 0x33221100
        sw      $t2, 0x08($t1)
        lwl     $t2, 3($t0)         # 0x44332211
        sw      $t2, 0x0C($t1)
        li      $t2, -1
        lwr     $t2, 1($t0)         # 0xFF443322
        sw      $t2, 0x10($t1)
        lwr     $t2, 3($t0)         # into 0xFF443322: 0xFF443344
        sw      $t2, 0x14($t1)
        lwr     $t2, 5($t0)         # an unaligned pair: 0xFF887766 ...
        lwl     $t2, 8($t0)         # ... then 0x99887766
        sw      $t2, 0x18($t1)
        li      $t3, 0xA1B2C3D4
        sw      $zero, 0x1C($t1)
        swl     $t3, 0x1D($t1)      # 0x0000A1B2
        sw      $zero, 0x20($t1)
        swr     $t3, 0x22($t1)      # 0xC3D40000
        sw      $zero, 0x24($t1)
        swl     $t3, 0x27($t1)      # whole word
        swr     $t3, 0x24($t1)      # whole word again
        lb      $t4, 3($t0)         # 0x44
        lb      $t5, 11($t0)        # 0xCC -> 0xFFFFFFCC
        lh      $t6, 10($t0)        # 0xCCBB -> 0xFFFFCCBB
        lhu     $t7, 10($t0)        # 0x0000CCBB
        addu    $t4, $t4, $t5       # 0x44 + 0xFFFFFFCC = 0x10
        xor     $t6, $t6, $t7       # 0xFFFF0000
        sw      $t4, 0x28($t1)
        sw      $t6, 0x2C($t1)
        lw      $t4, 0($t0)
        b       1f
        lw      $t5, 4($t0)         # a load in a delay slot
1:      addu    $t4, $t4, $t5       # 0x44332211 + 0x88776655 = 0xCCAA8866
        jr      $ra
        sw      $t4, 0x30($t1)
        .size   mem, . - mem

# --- arith: the divide corner cases and HI/LO moves ---
        .globl  arith
        .type   arith, @function
arith:
        la      $t1, flow_out
        lui     $t0, 0x8000
        li      $t2, -1
        div     $zero, $t0, $t2     # 0x80000000 / -1: lo 0x80000000, hi 0
        mflo    $t3
        mfhi    $t4
        sw      $t3, 0x34($t1)
        sw      $t4, 0x38($t1)
        li      $t0, -5
        div     $zero, $t0, $zero   # -5 / 0: lo 1, hi -5
        mflo    $t3
        mfhi    $t4
        addu    $t3, $t3, $t4       # 1 + -5 = 0xFFFFFFFC
        sw      $t3, 0x3C($t1)
        li      $t0, 9
        divu    $zero, $t0, $zero   # lo 0xFFFFFFFF, hi 9
        mflo    $t3
        mfhi    $t4
        addu    $t3, $t3, $t4       # 8
        sw      $t3, 0x44($t1)
        li      $t0, 0x12345
        mthi    $t0
        mtlo    $t2
        mfhi    $t3
        mflo    $t4
        subu    $t3, $t3, $t4       # 0x12346
        sw      $t3, 0x48($t1)
        li      $t0, 0xFFFFFFF0
        li      $t2, 0x100
        multu   $t0, $t2            # hi 0xFF, lo 0xFFFFF000
        mfhi    $t3
        mflo    $t4
        xor     $t3, $t3, $t4       # 0xFFFFF0FF
        sw      $t3, 0x4C($t1)
        jr      $ra
        nop
        .size   arith, . - arith

# --- coprocessors: COP0 moves and GTE moves, a command, LWC2/SWC2 ---
        .globl  cop
        .type   cop, @function
cop:
        la      $t1, flow_out
        mfc0    $t0, $12
        nop
        ori     $t0, $t0, 0x0400    # IM2 on, IEc stays off: nothing is delivered
        mtc0    $t0, $12
        nop
        mfc0    $t2, $12
        nop
        sw      $t2, 0x50($t1)      # SR as written
        li      $t0, 3
        mtc2    $t0, $9             # IR1 = 3
        li      $t0, -4
        mtc2    $t0, $10            # IR2 = -4
        li      $t0, 5
        mtc2    $t0, $11            # IR3 = 5
        nop
        .word   0x4A000028          # SQR, sf = 0: MAC1..3 = 9, 16, 25
        mfc2    $t2, $25            # MAC1
        mfc2    $t3, $26            # MAC2
        mfc2    $t4, $27            # MAC3
        addu    $t2, $t2, $t3
        addu    $t2, $t2, $t4       # 50
        sw      $t2, 0x54($t1)
        la      $t0, flow_src
        lwc2    $8, 4($t0)          # IR0 = 0x6655 (sign-extended 16 bits)
        swc2    $8, 0x58($t1)       # 0x00006655
        li      $t2, 0x1F
        ctc2    $t2, $26            # H = 31
        cfc2    $t3, $26
        sw      $t3, 0x5C($t1)      # 0x1F
        jr      $ra
        nop
        .size   cop, . - cop

# --- untaken: a call to an address without code (never executed) ---
        .globl  untaken
        .type   untaken, @function
untaken:
        beq     $zero, $zero, 1f
        nop
        jal     0x80100000
        nop
1:      jr      $ra
        nop
        .size   untaken, . - untaken

        .globl  main
        .type   main, @function
main:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $s0, flow_out
.ifdef FLOW_REPEAT
        # The benchmarks' build runs the whole body FLOW_REPEAT times.
        li      $t0, FLOW_REPEAT
        sw      $t0, 0($sp)
flow_again:
.endif
        jal     twice_mid
        li      $a0, 4
        sw      $v0, 0x60($s0)      # 9
        jal     twice_entry
        li      $a0, 4
        sw      $v0, 0x64($s0)      # 29
        jal     ft_first
        li      $a0, 4
        sw      $v0, 0x68($s0)      # 14
        jal     jt
        li      $a0, 0
        move    $s1, $v0
        jal     jt
        li      $a0, 2
        addu    $s1, $s1, $v0
        jal     jt
        li      $a0, 1
        addu    $s1, $s1, $v0
        sw      $s1, 0x6C($s0)      # 333
        jal     tail
        li      $a0, 1
        sw      $v0, 0x70($s0)      # 1001
        jal     slot
        li      $a0, 1
        move    $s1, $v0
        jal     slot
        li      $a0, 0
        sll     $s1, $s1, 8
        or      $s1, $s1, $v0
        sw      $s1, 0x74($s0)      # 0x0809
        jal     links
        nop
        sw      $v0, 0x78($s0)      # 3
        jal     mem
        nop
        jal     arith
        nop
        jal     cop
        nop
        jal     untaken
        nop
.ifdef FLOW_REPEAT
        lw      $t0, 0($sp)
        nop
        addiu   $t0, $t0, -1
        bne     $t0, $zero, flow_again
        sw      $t0, 0($sp)
.endif
        li      $a0, 1
        syscall                     # EnterCriticalSection: interrupts stay off
        # v0 = the sum of all result words
        move    $v0, $zero
        move    $t0, $s0
        addiu   $t1, $s0, 4 * 64
1:      lw      $t2, 0($t0)
        addiu   $t0, $t0, 4
        bne     $t0, $t1, 1b
        addu    $v0, $v0, $t2
        lw      $ra, 4($sp)
        jr      $ra
        addiu   $sp, $sp, 8
        .size   main, . - main
