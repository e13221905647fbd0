# Calls into the BIOS: the function number goes in t1 and the jump to the
# A0/B0/C0 vector leaves ra pointing back into the caller, so the BIOS
# function returns there directly.
        .set    noreorder
        .text

        .macro  bios_call vector, number, name
        .globl  \name
        .ent    \name
\name:
        li      $t2, \vector
        jr      $t2
        li      $t1, \number
        .end    \name
        .endm

        bios_call 0xA0, 0x00, bios_open
        bios_call 0xA0, 0x0D, bios_strtol
        bios_call 0xA0, 0x10, bios_atoi
        bios_call 0xA0, 0x17, bios_strcmp
        bios_call 0xA0, 0x19, bios_strcpy
        bios_call 0xA0, 0x1B, bios_strlen
        bios_call 0xA0, 0x2A, bios_memcpy
        bios_call 0xA0, 0x2B, bios_memset
        bios_call 0xA0, 0x3E, bios_puts
        bios_call 0xA0, 0x3F, bios_printf
        bios_call 0xA0, 0x2C, bios_memmove
        bios_call 0xA0, 0x44, bios_flush_cache
        bios_call 0xA0, 0xA4, bios_cd_get_lbn
        bios_call 0xA0, 0xA5, bios_cd_read_sector
        bios_call 0xB0, 0x07, bios_deliver_event
        bios_call 0xB0, 0x08, bios_open_event
        bios_call 0xB0, 0x09, bios_close_event
        bios_call 0xB0, 0x0A, bios_wait_event
        bios_call 0xB0, 0x0B, bios_test_event
        bios_call 0xB0, 0x0C, bios_enable_event
        bios_call 0xB0, 0x0D, bios_disable_event
        bios_call 0xB0, 0x0E, bios_open_thread
        bios_call 0xB0, 0x0F, bios_close_thread
        bios_call 0xB0, 0x10, bios_change_thread
        bios_call 0xB0, 0x12, bios_init_pad
        bios_call 0xB0, 0x13, bios_start_pad
        bios_call 0xB0, 0x14, bios_stop_pad
        bios_call 0xB0, 0x56, bios_get_c_table
        bios_call 0xB0, 0x57, bios_get_b_table
        bios_call 0xC0, 0x0A, bios_change_clear_rcnt

        .globl  bios_syscall
        .ent    bios_syscall
bios_syscall:
        syscall
        jr      $ra
        nop
        .end    bios_syscall

        .globl  bios_enter_critical
        .ent    bios_enter_critical
bios_enter_critical:
        li      $a0, 1
        syscall
        jr      $ra
        nop
        .end    bios_enter_critical

        .globl  bios_exit_critical
        .ent    bios_exit_critical
bios_exit_critical:
        li      $a0, 2
        syscall
        jr      $ra
        nop
        .end    bios_exit_critical
