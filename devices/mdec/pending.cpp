// Least behaviour of the MDEC until the decoder lands: idle, no output.
#include "devices/mdec/mdec.h"

extern "C" {

// Answers the whole MDEC interface as an idle device: writes are dropped, neither DMA channel is
// ever ready or moves a word, no event is recorded, and the savestate section has no bytes.
uint64_t mdec_last_color_decode_cycle = (uint64_t)-1000;
uint32_t g_mdec_decode_count = 0;

// The data port reads as zero; the other addresses give one fixed status word that no write can
// change.
uint32_t mdec_read(uint32_t address) { return (address & 7) ? 0x80040000u : 0; }
void mdec_write(uint32_t, uint32_t) {}
int mdec_dma_write_ready(void) { return 0; }
void mdec_dma_write_word(uint32_t) {}
uint32_t mdec_dma_write_words(const uint32_t*, uint32_t) { return 0; }
int mdec_dma_read_ready(void) { return 0; }
uint32_t mdec_dma_read_word(void) { return 0; }
uint32_t mdec_dma_read_words(uint32_t*, uint32_t) { return 0; }
void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t) {}
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
void mdec_init(void) {}
uint32_t mdec_snapshot_bytes(void) { return 0; }
void mdec_snapshot_write(uint8_t*) {}
// Validation and restore refuse whatever they are given, so a caller that checks either result
// sees that nothing was restored.
int mdec_snapshot_validate(const uint8_t*, uint32_t) { return 0; }
int mdec_snapshot_read(const uint8_t*, uint32_t) { return 0; }
int mdec_recently_active(int) { return 0; }
int64_t mdec_color_age_cycles(void) { return -1; }
uint32_t mdec_get_decode_count(void) { return 0; }
void mdec_debug_get_state(MdecDebugState* out) { if (out) *out = MdecDebugState{}; }
uint64_t mdec_debug_get_event_total(void) { return 0; }
uint32_t mdec_debug_copy_events(uint64_t, uint64_t, void*, uint32_t) { return 0; }
void mdec_debug_clear(void) {}

}
