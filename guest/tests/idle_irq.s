# What the idle-loop programs share: the exception vector with its handler,
# which counts root-counter-2 interrupts and raises the flag the main loop
# polls, and a countdown delay loop.
        .set    noreorder
        .set    noat

        .bss
        .align  2
        .globl  idle_irq_flag
idle_irq_flag:
        .space  4
        .globl  idle_irq_count
idle_irq_count:
        .space  4

        .text
# Writes the kernel's handler jump at the exception vector 0x80000080:
# lui k0, %hi(idle_irq_handler); addiu k0, k0, %lo(idle_irq_handler); jr k0; nop.
        .align  2
        .globl  idle_install_vector
        .type   idle_install_vector, @function
idle_install_vector:
        la      $t0, idle_irq_handler
        ori     $t1, $zero, 0x8000
        addu    $t1, $t0, $t1
        srl     $t1, $t1, 16                    # the upper half, rounded for the signed lower one
        lui     $t2, 0x3C1A                     # lui k0, 0
        or      $t2, $t2, $t1
        andi    $t1, $t0, 0xFFFF
        lui     $t3, 0x275A                     # addiu k0, k0, 0
        or      $t3, $t3, $t1
        lui     $t4, 0x8000
        sw      $t2, 0x80($t4)
        sw      $t3, 0x84($t4)
        li      $t1, 0x03400008                 # jr k0
        sw      $t1, 0x88($t4)
        jr      $ra
        sw      $zero, 0x8C($t4)
        .size   idle_install_vector, . - idle_install_vector

# The only interrupt these programs enable is root counter 2's: acknowledge
# it, count it, raise the flag, and return to EPC. Touches k0 and k1 only.
        .align  2
        .globl  idle_irq_handler
        .type   idle_irq_handler, @function
idle_irq_handler:
        lui     $k0, 0xBF80
        li      $k1, ~0x40
        sw      $k1, 0x1070($k0)                # I_STAT: acknowledge line 6
        lui     $k0, %hi(idle_irq_count)
        lw      $k1, %lo(idle_irq_count)($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, %lo(idle_irq_count)($k0)
        li      $k1, 1
        lui     $k0, %hi(idle_irq_flag)
        sw      $k1, %lo(idle_irq_flag)($k0)
        mfc0    $k0, $14                        # EPC
        nop
        jr      $k0
        rfe
        .size   idle_irq_handler, . - idle_irq_handler

# void idle_delay(u32 n): n passes of a two-instruction countdown (n >= 1).
        .align  4
        .globl  idle_delay
        .type   idle_delay, @function
idle_delay:
        addiu   $a0, $a0, -1
        bnez    $a0, idle_delay
        nop
        jr      $ra
        nop
        .size   idle_delay, . - idle_delay
