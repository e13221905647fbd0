// State digests: CRC-32 fingerprints of parts of the emulated machine, cheap
// enough to take every frame. Two runs that agree on every digest are in the
// same state for all practical purposes; the determinism self-check records
// them per frame and compares. They were made for comparing netplay peers as
// well, whose library is absent here, so several have no caller.
//
// Every CRC is the standard reflected CRC-32 (cdrom/crc32.h). A CRC of several
// items is one running CRC over their bytes in order, complemented at the end;
// a digest fed into another CRC goes in as its 4 little-endian bytes. A digest
// of 0 means an absent part or a failed buffer allocation.
//
// Device digests write the device's snapshot section into a scratch buffer of
// their own (CD-ROM, GPU, SIO, SIO parts, and one shared by SPU, MDEC, DMA and
// the SIO fallback). The buffers only grow and live for the process, so that
// per-frame digests allocate nothing after the first frame; they are shared,
// so digests must not run concurrently (emulation thread only).
#pragma once
#include <cstdint>

extern "C" {

// The core record, in this order.
typedef struct NetplayCoreDigest {
    uint32_t cpu;     // CPU record bytes 0..139, 188..199 (SR, CAUSE, EPC), 268..523
    uint32_t timing;  // u64 cycle count, I_STAT, I_MASK, cycles since vblank, icache tags
    uint32_t timers;  // the root counters in their section's order
    uint32_t ram;     // main RAM (0 without RAM)
    uint32_t dirty;   // the dirty-page bitmap, each word as 4 bytes
    uint32_t core;    // the five above
} NetplayCoreDigest;

// The serial port's section cut at its four part ends: registers, pads, card
// state, pacing, and the rest up to the section size.
typedef struct NetplaySioDigest {
    uint32_t part[5];
} NetplaySioDigest;

// `cpu`: the bytes of a CPU record (at least 524). The record is zeroed
// first; nothing more when `cpu` is null.
void netplay_core_digest_parts(const void* cpu, NetplayCoreDigest* out);
uint32_t netplay_core_digest(const void* cpu);
// CRC of the core and the CD-ROM digests (0 for a null record).
uint32_t netplay_master_digest(const void* cpu);
uint32_t netplay_cdrom_digest(void);
// The GPU section followed by VRAM, each skipped when absent.
uint32_t netplay_av_digest(void);
uint32_t netplay_spu_regs_digest(void);
// The SPU section's CRC followed by SPU RAM; the section's CRC alone in the
// register-only mode (PSX_RB_SPU_DIG_REGS_ONLY exactly "1", read on the first
// call, which then says so once on standard error).
uint32_t netplay_spu_digest(void);
uint32_t netplay_mdec_digest(void);
// The SPU digest and the MDEC section's CRC.
uint32_t netplay_aux_digest(void);
uint32_t netplay_spad_digest(void);
uint32_t netplay_dma_digest(void);
// The serial port's section up to its fourth part end (the pacing part's
// end); the whole section when the part ends do not describe it.
uint32_t netplay_sio_digest(void);
// Fills the five parts and returns the fifth; all zero (and 0) when the part
// ends are not ascending, pass the section size or do not end at it.
uint32_t netplay_sio_digest_parts(NetplaySioDigest* out);
// The aux, CD-ROM, scratchpad, DMA and SIO digests.
uint32_t netplay_baseline_ext_digest(void);

// --- Tests ---
// Part ends to use in place of the serial port's own (null: the port's).
void netplay_digest_set_sio_ends_for_test(const uint32_t* ends);
// The register-only mode is read again at the next SPU digest.
void netplay_digest_reset_for_test(void);

}  // extern "C"
