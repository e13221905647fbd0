// SHA-256 (FIPS 180-4). Reentrant, allocation-free; a digest is 32 bytes,
// H0..H7 each most significant byte first.
#pragma once
#include <cstdint>

extern "C" {

struct psx_sha256_ctx {
    uint32_t state[8];
    uint64_t total;        // message bytes absorbed so far
    uint8_t buffer[64];    // partial block
    uint64_t buffered;     // bytes held in buffer, 0..63 between calls
};

void psx_sha256_init(psx_sha256_ctx* ctx);
void psx_sha256_update(psx_sha256_ctx* ctx, const void* data, uint64_t len);
// Pads and writes the digest. The context must be initialised again before reuse.
void psx_sha256_final(psx_sha256_ctx* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, uint64_t len, uint8_t out[32]);
// Tests only: the portable rounds even where the processor's SHA instructions exist.
void psx_sha256_use_portable_for_tests(int on);

}
