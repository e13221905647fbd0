// DMA controller: registers 0x1F801080-0x1F8010FF and the transfers they start.
// Channels: 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO, 6 OTC.
// GPU, SPU, PIO and OTC words move inside the CHCR write (GPU and SPU report
// completion later); MDEC and CD-ROM words move as guest time passes; a GPU
// linked list is walked one step per cycle while the CPU is held.
// Completion sets the channel's DICR flag and raises line 3 as DICR allows.
#pragma once
#include <cstdint>

extern "C" {

// Channels idle, DPCR 0x07654321, DICR 0; rings and histories cleared.
void dma_init(void);

// Register access from the I/O decode. lanes: the bits an 8/16-bit write covers.
uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lanes);

// Catch-up loop step and its queries (0xFFFFFFFF = none).
void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_internal_event(void);
// Cycles to a completion (nothing unless mask has bit 3); the deliverable form
// counts only channels whose DICR enable and master bits are set.
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);

uint32_t dma_get_dicr(void);  // read form (bit 31 computed)
uint32_t dma_get_dpcr(void);
int dma_gpu_linked_list_active(void);
// The CD-ROM transfer is active, CHCR 3 started towards RAM and DPCR enables it.
int dma_cdrom_transfer_active(void);

// Mods: writes bytes into RAM as a CD-ROM DMA would have delivered them (no
// register, flag or interrupt changes). 0 for an unaligned or out-of-RAM request.
int dma_host_cdrom_write(uint32_t address, const void* bytes, uint32_t byte_count, int32_t lba);

// Savestate section 12 (253 bytes). A refused section changes nothing.
uint32_t dma_snapshot_bytes(void);
void dma_snapshot_write(void* out);
// 1 when dma_snapshot_read would restore the section; changes nothing.
int dma_snapshot_validate(const void* in, uint32_t size);
int dma_snapshot_read(const void* in, uint32_t size);

// Transfer state the memory paths look at.
extern int32_t g_dma_exec_depth;     // >0 while a transfer runs (its writes reach the observers)
extern uint32_t g_dma_initiator_pc;  // store pc of the write that started the channel served
extern int32_t g_dma_cur_ch;         // channel served, -1 none
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;

// --- Diagnostics (debug server) ---
typedef struct DmaDebugChannel {
    uint32_t madr, bcr, chcr;
    uint32_t busy;     // asynchronous transfer or walk active, or a completion pending
    uint32_t count;    // remaining words / words left in the node / delayed words
    uint32_t counter;  // budget / walker countdown / delayed cycles left
} DmaDebugChannel;
typedef struct DmaDebugState {
    uint32_t dpcr, dicr;
    DmaDebugChannel ch[7];
} DmaDebugState;
void dma_debug_get_state(DmaDebugState* out);

typedef struct DmaTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;  // 'W' DICR write, 'S' transfer start, 'C' completion
    int32_t channel;  // -1 for a DICR write
    uint32_t words;   // start only
    uint32_t reg_addr;
    uint32_t value, lanes;
    uint32_t madr, bcr, chcr;
    uint32_t dpcr;
    uint32_t dicr_before, dicr_after;
    uint32_t istat_before, istat_after;
    uint32_t func;
    uint32_t store_pc;
} DmaTraceRecord;
enum { DMA_TRACE_SIZE = 16384 };
// The ring (record = seq & 0x3FFF; null until the first record) and its sequence.
uint64_t dma_debug_get_trace(const DmaTraceRecord** ring);
void dma_debug_clear_trace(void);

typedef struct CdromDmaHistoryRecord {
    uint64_t seq;
    uint32_t frame_start, frame_end;
    uint32_t start_addr, cur_addr;
    uint32_t words_planned, words_moved;
    uint32_t bcr, chcr, dpcr;
    uint32_t dicr_start, dicr_end;
    uint32_t istat_start, istat_end;
    uint32_t func, store_pc;
    uint32_t cd_start_u32[3], cd_end_u32[3];  // irq, response and read delays
    uint8_t cd_start_u8[3], cd_end_u8[3];     // second response pending, its command, reading
    uint8_t completed;
    uint8_t first_kept, last_kept;
    uint32_t first_words[16];
    uint32_t last_words[16];  // a sliding window
} CdromDmaHistoryRecord;
enum { CDROM_DMA_HISTORY_SIZE = 8192 };
uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring);
void dma_debug_clear_cdrom_history(void);

// One record per finished CD-ROM DMA or host CD write.
uint32_t cd_dma_log_get_total(void);
// Valid for the newest 65,536 records; otherwise only lba receives -1.
void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* addr, uint32_t* len);

}
