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

        # files and devices
        bios_call 0xA0, 0x01, bios_lseek
        bios_call 0xA0, 0x02, bios_read
        bios_call 0xA0, 0x03, bios_write
        bios_call 0xA0, 0x04, bios_close
        bios_call 0xA0, 0x07, bios_isatty
        bios_call 0xB0, 0x40, bios_cd
        bios_call 0xB0, 0x41, bios_format
        bios_call 0xB0, 0x42, bios_firstfile
        bios_call 0xB0, 0x43, bios_nextfile
        bios_call 0xB0, 0x44, bios_rename
        bios_call 0xB0, 0x45, bios_erase
        bios_call 0xB0, 0x46, bios_undelete
        bios_call 0xB0, 0x54, bios_get_errno
        bios_call 0xB0, 0x59, bios_testdevice
        bios_call 0xB0, 0x55, bios_get_error
        bios_call 0xA0, 0x78, bios_cd_async_seek_l
        bios_call 0xA0, 0x7C, bios_cd_async_get_status
        bios_call 0xA0, 0x7E, bios_cd_async_read_sector
        bios_call 0xA0, 0x49, bios_gpu_cw
        bios_call 0xA0, 0x4A, bios_gpu_cwp
        bios_call 0xA0, 0x46, bios_gpu_dw
        bios_call 0xA0, 0x4D, bios_gpu_status
        bios_call 0xA0, 0x4E, bios_gpu_sync
        bios_call 0xA0, 0x05, bios_ioctl
        bios_call 0xA0, 0x3B, bios_getchar
        bios_call 0xA0, 0x3D, bios_gets
        bios_call 0xB0, 0x49, bios_print_installed_devices
        bios_call 0xC0, 0x1B, bios_kernel_redirect
        bios_call 0xB0, 0x18, bios_reset_entry_int
        bios_call 0xB0, 0x19, bios_hook_entry_int
        bios_call 0xB0, 0x17, bios_return_from_exception
        bios_call 0xB0, 0x20, bios_undeliver_event
        bios_call 0xC0, 0x04, bios_free_evcb_slot
        bios_call 0xA0, 0x51, bios_load_exec
        # C library
        bios_call 0xA0, 0x0A, bios_todigit
        bios_call 0xA0, 0x0C, bios_strtoul
        bios_call 0xA0, 0x12, bios_atob
        bios_call 0xA0, 0x13, bios_setjmp
        bios_call 0xA0, 0x14, bios_longjmp
        bios_call 0xA0, 0x15, bios_strcat
        bios_call 0xA0, 0x16, bios_strncat
        bios_call 0xA0, 0x18, bios_strncmp
        bios_call 0xA0, 0x1A, bios_strncpy
        bios_call 0xA0, 0x1C, bios_strchr
        bios_call 0xA0, 0x1F, bios_strrchr
        bios_call 0xA0, 0x20, bios_strpbrk
        bios_call 0xA0, 0x21, bios_strspn
        bios_call 0xA0, 0x22, bios_strcspn
        bios_call 0xA0, 0x23, bios_strtok
        bios_call 0xA0, 0x24, bios_strstr
        bios_call 0xA0, 0x25, bios_toupper
        bios_call 0xA0, 0x2D, bios_memcmp
        bios_call 0xA0, 0x2E, bios_memchr
        bios_call 0xA0, 0x2F, bios_rand
        bios_call 0xA0, 0x30, bios_srand
        bios_call 0xA0, 0x31, bios_qsort
        bios_call 0xA0, 0x35, bios_lsearch
        bios_call 0xA0, 0x36, bios_bsearch
        # heap
        bios_call 0xA0, 0x33, bios_malloc
        bios_call 0xA0, 0x34, bios_free
        bios_call 0xA0, 0x37, bios_calloc
        bios_call 0xA0, 0x38, bios_realloc
        bios_call 0xA0, 0x39, bios_init_heap
        bios_call 0xB0, 0x00, bios_alloc_kernel_memory
        bios_call 0xB0, 0x01, bios_free_kernel_memory
        # pads
        bios_call 0xB0, 0x15, bios_pad_init2
        bios_call 0xB0, 0x16, bios_pad_dr
        bios_call 0xB0, 0x5B, bios_change_clear_pad
        # memory cards
        bios_call 0xB0, 0x4A, bios_init_card
        bios_call 0xB0, 0x4B, bios_start_card
        bios_call 0xB0, 0x4E, bios_card_write
        bios_call 0xB0, 0x4F, bios_card_read
        bios_call 0xB0, 0x50, bios_new_card
        bios_call 0xB0, 0x5C, bios_card_status
        bios_call 0xB0, 0x5D, bios_card_wait
        bios_call 0xA0, 0x55, bios_bu_init
        bios_call 0xA0, 0xAB, bios_card_info
        bios_call 0xA0, 0xAC, bios_card_load
        bios_call 0xB0, 0x58, bios_card_chan
        bios_call 0xC0, 0x1A, bios_set_card_find_mode
        # system
        bios_call 0xA0, 0x41, bios_load_test
        bios_call 0xA0, 0x42, bios_load
        bios_call 0xA0, 0x43, bios_exec
        bios_call 0xA0, 0x9C, bios_set_conf
        bios_call 0xA0, 0x9D, bios_get_conf
        bios_call 0xA0, 0x9F, bios_set_mem
        bios_call 0xA0, 0xB4, bios_get_system_info
        # calls this BIOS leaves out (for the probes of the "not implemented" line)
        bios_call 0xB0, 0x1A, bios_b1a
        bios_call 0xA0, 0x0B, bios_atof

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
