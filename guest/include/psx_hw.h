/* Console registers and constants shared by the guest programs (our BIOS and
   the demo). Registers are reached through the uncached segment so that
   every access goes to the device. */
#ifndef QUARRIN_PSX_HW_H
#define QUARRIN_PSX_HW_H

/* The width of these types sets the size of each bus access, because the IO macros below cast to
   them. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

#ifndef NULL
#define NULL ((void*)0)
#endif

/* Only the low 16 bits of the address are kept, so an offset and a full register address reach the
   same place: 0x1070 and 0x1F801070 both give 0xBF801070. The volatile cast keeps repeated reads
   in polling loops from being merged. */
#define IO8(a) (*(volatile u8*)(0xBF800000u | ((a) & 0xFFFFu)))
#define IO16(a) (*(volatile u16*)(0xBF800000u | ((a) & 0xFFFFu)))
#define IO32(a) (*(volatile u32*)(0xBF800000u | ((a) & 0xFFFFu)))

/* Memory control */
#define MC_EXP1_BASE IO32(0x1000)
#define MC_EXP2_BASE IO32(0x1004)
#define MC_EXP1_DELAY IO32(0x1008)
#define MC_EXP3_DELAY IO32(0x100C)
#define MC_BIOS_DELAY IO32(0x1010)
#define MC_SPU_DELAY IO32(0x1014)
#define MC_CD_DELAY IO32(0x1018)
#define MC_EXP2_DELAY IO32(0x101C)
#define MC_COM_DELAY IO32(0x1020)
#define MC_RAM_SIZE IO32(0x1060)

/* Interrupt controller */
#define I_STAT IO32(0x1070)
#define I_MASK IO32(0x1074)
/* The bit positions are the same in I_STAT and I_MASK. Writing 0 to an I_STAT bit acknowledges it
   and writing 1 leaves it alone, so one source is cleared by storing ~IRQ_x. */
#define IRQ_VBLANK 0x001u
#define IRQ_GPU 0x002u
#define IRQ_CDROM 0x004u
#define IRQ_DMA 0x008u
#define IRQ_TIMER0 0x010u
#define IRQ_TIMER1 0x020u
#define IRQ_TIMER2 0x040u
#define IRQ_SIO0 0x080u
#define IRQ_SIO 0x100u
#define IRQ_SPU 0x200u
#define IRQ_PIO 0x400u

/* DMA: channel n at 0x1080 + 0x10 * n */
#define DMA_MADR(n) IO32(0x1080 + 0x10 * (n))
#define DMA_BCR(n) IO32(0x1084 + 0x10 * (n))
#define DMA_CHCR(n) IO32(0x1088 + 0x10 * (n))
#define DMA_DPCR IO32(0x10F0)
#define DMA_DICR IO32(0x10F4)
#define DMA_MDEC_IN 0
#define DMA_MDEC_OUT 1
#define DMA_GPU 2
#define DMA_CDROM 3
#define DMA_SPU 4
#define DMA_PIO 5
#define DMA_OTC 6
/* Start/busy bit of DMA_CHCR: it is set to start a channel and drops when the transfer ends. */
#define DMA_BUSY 0x01000000u

/* Root counters: timer n at 0x1100 + 0x10 * n */
#define TIMER_COUNT(n) IO32(0x1100 + 0x10 * (n))
/* Writing the mode also restarts the count from 0. */
#define TIMER_MODE(n) IO32(0x1104 + 0x10 * (n))
#define TIMER_TARGET(n) IO32(0x1108 + 0x10 * (n))

/* CD-ROM controller (banked by the low bits of 0x1800) */
#define CD_INDEX IO8(0x1800)
/* What this port and the next two mean depends on the bank last written to CD_INDEX and on the
   direction: with bank 0, writing CD_REG1 sends a command, while reading it takes a response byte. */
#define CD_REG1 IO8(0x1801)
#define CD_REG2 IO8(0x1802)
#define CD_REG3 IO8(0x1803)
/* These status bits are read from CD_INDEX itself, whichever bank is selected. */
#define CD_HSTS_PRMEMPT 0x08u
#define CD_HSTS_RSLRRDY 0x20u
#define CD_HSTS_DRQSTS 0x40u
#define CD_HSTS_BUSYSTS 0x80u

/* GPU */
#define GPU_GP0 IO32(0x1810)
#define GPU_GP1 IO32(0x1814)
/* Shares its address with GPU_GP0, as GPU_STAT does with GPU_GP1: a write sends a command, a read
   returns data or status. */
#define GPU_READ IO32(0x1810)
#define GPU_STAT IO32(0x1814)
#define GPUSTAT_CMD_READY 0x04000000u
#define GPUSTAT_DMA_READY 0x10000000u

/* SIO0: controllers and memory cards */
#define SIO_DATA IO8(0x1040)
#define SIO_STAT IO16(0x1044)
#define SIO_MODE IO16(0x1048)
#define SIO_CTRL IO16(0x104A)
#define SIO_BAUD IO16(0x104E)

/* SPU */
#define SPU_VOICE_VOL_L(v) IO16(0x1C00 + 0x10 * (v))
/* Voices run from 0 to 23. Voice 23 starts at 0x1D70; an index of 24 would give 0x1D80, which is
   SPU_MAIN_VOL_L. */
#define SPU_VOICE_VOL_R(v) IO16(0x1C02 + 0x10 * (v))
#define SPU_VOICE_PITCH(v) IO16(0x1C04 + 0x10 * (v))
#define SPU_VOICE_ADDR(v) IO16(0x1C06 + 0x10 * (v))
#define SPU_VOICE_ADSR1(v) IO16(0x1C08 + 0x10 * (v))
#define SPU_VOICE_ADSR2(v) IO16(0x1C0A + 0x10 * (v))
#define SPU_VOICE_REPEAT(v) IO16(0x1C0E + 0x10 * (v))
#define SPU_MAIN_VOL_L IO16(0x1D80)
#define SPU_MAIN_VOL_R IO16(0x1D82)
#define SPU_REVERB_VOL_L IO16(0x1D84)
#define SPU_REVERB_VOL_R IO16(0x1D86)
#define SPU_KEY_ON_LO IO16(0x1D88)
/* Voices 16 to 23 in bits 0 to 7; the LO half holds voices 0 to 15. */
#define SPU_KEY_ON_HI IO16(0x1D8A)
#define SPU_KEY_OFF_LO IO16(0x1D8C)
#define SPU_KEY_OFF_HI IO16(0x1D8E)
#define SPU_PITCH_MOD_LO IO16(0x1D90)
#define SPU_PITCH_MOD_HI IO16(0x1D92)
#define SPU_NOISE_LO IO16(0x1D94)
#define SPU_NOISE_HI IO16(0x1D96)
#define SPU_REVERB_ON_LO IO16(0x1D98)
#define SPU_REVERB_ON_HI IO16(0x1D9A)
#define SPU_REVERB_BASE IO16(0x1DA2)
/* Counted in units of 8 bytes: SPU RAM address 0x1000 is written as 0x200. */
#define SPU_TRANSFER_ADDR IO16(0x1DA6)
#define SPU_FIFO IO16(0x1DA8)
#define SPU_CTRL IO16(0x1DAA)
#define SPU_TRANSFER_CTRL IO16(0x1DAC)
#define SPU_STAT IO16(0x1DAE)
#define SPU_CD_VOL_L IO16(0x1DB0)
#define SPU_CD_VOL_R IO16(0x1DB2)
#define SPU_EXT_VOL_L IO16(0x1DB4)
#define SPU_EXT_VOL_R IO16(0x1DB6)

/* Kernel RAM cells */
#define KCELL(a) (*(volatile u32*)(0xA0000000u | (a)))
#define KERNEL_EXCB 0x100u
#define KERNEL_PCB 0x108u
#define KERNEL_TCB 0x110u
#define KERNEL_TCB_SIZE 0x114u
#define KERNEL_EVCB 0x120u
#define KERNEL_EVCB_SIZE 0x124u

/* Event classes, specs and modes */
#define EV_CLASS_VBLANK_IRQ 0xF0000001u
#define EV_CLASS_CDROM 0xF0000003u
#define EV_CLASS_EXCEPTION 0xF0000010u
#define EV_CLASS_RCNT(n) (0xF2000000u + (n))
#define EV_SPEC_INTERRUPTED 0x0002u
#define EV_SPEC_GENERAL 0x1000u
#define EV_SPEC_SYSCALL 0x4000u
/* Modes and statuses reuse the same numbers: 0x2000 is EV_MODE_READY as a mode but
   EV_STATUS_ENABLED as a status. */
#define EV_MODE_CALL 0x1000u
#define EV_MODE_READY 0x2000u
#define EV_STATUS_FREE 0u
#define EV_STATUS_DISABLED 0x1000u
#define EV_STATUS_ENABLED 0x2000u
#define EV_STATUS_READY 0x4000u

/* Pad buttons (active low in the pad's answer) */
#define PAD_SELECT 0x0001u
/* A held button reads as 0, so invert before testing: with only Start held the answer is 0xFFF7,
   and ~0xFFF7 & PAD_START is 0x0008. */
#define PAD_START 0x0008u
#define PAD_UP 0x0010u
#define PAD_RIGHT 0x0020u
#define PAD_DOWN 0x0040u
#define PAD_LEFT 0x0080u
#define PAD_L2 0x0100u
#define PAD_R2 0x0200u
#define PAD_L1 0x0400u
#define PAD_R1 0x0800u
#define PAD_TRIANGLE 0x1000u
#define PAD_CIRCLE 0x2000u
#define PAD_CROSS 0x4000u
#define PAD_SQUARE 0x8000u

/* COP0 access */
static inline u32 cop0_get_sr(void)
{
    u32 v;
    __asm__ volatile("mfc0 %0, $12" : "=r"(v));
    return v;
}
/* The nop keeps the caller's next instruction out of the slot right after the write to the status
   register. */
static inline void cop0_set_sr(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(v)); }

#endif
