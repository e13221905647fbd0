// Texture banks and texture packets. Banks live until the process ends and
// share one byte budget, checked before anything is allocated.
#include "mods/texture_banks.h"

#include "mods/gpu_hooks.h"
#include "runtime/memory.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Stores 16-bit pixel banks under the low 16 bits of their id and reads bank numbers and extra
// precision data out of drawing packets. A bank is defined directly or by the resolver callback,
// which runs when a lookup finds no pixels. Packets are honoured only inside arenas handed out by
// psx_mod_alloc_texture_packet_memory, so that call has to come before any packet is recognised.
// Banks, arenas and settings share one static object.
constexpr uint64_t k_bank_budget = 0x10000000;  // 256 MiB of pixels over all banks
constexpr uint32_t k_precision_tag = 0x48545031u;  // "HTP1"

struct Bank {
    std::unique_ptr<uint16_t[]> pixels;
    uint32_t width = 0, height = 0;
};

// Dropping the top three address bits makes the cached and uncached mirrors compare equal:
// 0x80100000 and 0xA0100000 both become 0x00100000.
struct Arena {
    uint32_t start;  // low 29 bits
    uint32_t length;
};

struct TextureBanks {
    std::unique_ptr<Bank[]> banks;  // 65,536 entries, made with the first definition
    uint64_t bank_bytes = 0;
    PsxModTextureBankResolver resolve_bank = nullptr;
    bool resolving = false;
    int bank_batching = 0;
    Arena arenas[16] = {};
    int arena_count = 0;
};

TextureBanks& banks()
{
    static TextureBanks t;
    return t;
}

// The arena holding `span` bytes from the packet's address.
const Arena* arena_for(uint32_t source, uint32_t span, uint32_t min_length)
{
    const TextureBanks& t = banks();
    const uint32_t g = source & 0x1FFFFFFFu;
    for (int i = 0; i < t.arena_count; ++i) {
        const Arena& a = t.arenas[i];
        // The order matters: min_length must be at least span, so that the length test keeps
        // `a.length - span` from wrapping, and the start test does the same for `g - a.start`. In
        // a 100-byte arena, a 36-byte span may start at offset 64 at the latest.
        if (a.length >= min_length && a.start <= g && g - a.start <= a.length - span) return &a;
    }
    return nullptr;
}

float read_f32(uint32_t addr)
{
    const uint32_t w = psx_read_word(addr);
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

}  // namespace

extern "C" {

int psx_mod_set_texture_bank_batching(int on)
{
    banks().bank_batching = on ? 1 : 0;
    return banks().bank_batching;
}

void psx_mod_set_texture_bank_resolver(PsxModTextureBankResolver fn) { banks().resolve_bank = fn; }

int psx_mod_define_texture_bank(uint32_t id, uint32_t width, uint32_t height, const uint16_t* pixels)
{
    if (height < 1 || height > 512 || width < 1 || width > 1024 || (id & 0xFFFF) == 0 || !pixels) return 0;
    TextureBanks& t = banks();
    if (!t.banks) t.banks.reset(new Bank[65536]);
    Bank& b = t.banks[id & 0xFFFF];
    const uint64_t count = (uint64_t)width * height;
    // A defined bank never changes, so pixel pointers already handed out stay valid. Defining it
    // again succeeds only with the same size and identical pixels.
    if (b.pixels)
        return b.width == width && b.height == height && std::memcmp(b.pixels.get(), pixels, count * 2) == 0;
    // Comparing with the remaining budget avoids an overflowing sum. The largest bank, 1024 by
    // 512, takes 1 MiB, so 256 of those fill the budget.
    if (count * 2 > k_bank_budget - t.bank_bytes) return 0;
    std::unique_ptr<uint16_t[]> copy(new (std::nothrow) uint16_t[count]);
    if (!copy) return 0;
    std::memcpy(copy.get(), pixels, count * 2);
    b.pixels = std::move(copy);
    b.width = width;
    b.height = height;
    t.bank_bytes += count * 2;
    return 1;
}

uint32_t psx_mod_alloc_texture_packet_memory(uint32_t size, uint32_t alignment)
{
    TextureBanks& t = banks();
    // The slot check precedes the allocation, so no memory is taken that couldn't be recorded as
    // an arena.
    if (size < 40 || t.arena_count == 16) return 0;
    const uint32_t addr = psx_mod_gpu_dma_memory_alloc(size, alignment);
    if (!addr) return 0;
    t.arenas[t.arena_count++] = Arena{addr & 0x1FFFFFFFu, size};
    return addr;
}

const uint16_t* mod_texture_bank_pixels(uint64_t id, int* width, int* height)
{
    if ((id & 0xFFFF) == 0 || !width || !height) return nullptr;
    TextureBanks& t = banks();
    // Looked up afresh on each call, because the resolver may create the table or fill the bank in
    // between.
    const auto entry = [&]() -> const Bank* { return t.banks ? &t.banks[id & 0xFFFF] : nullptr; };
    if ((!entry() || !entry()->pixels) && t.resolve_bank && !t.resolving) {
        // While the resolver runs, a nested lookup of an undefined bank is a plain miss instead of
        // a recursive call.
        t.resolving = true;
        // The resolver has to define the bank to have an effect; whatever it writes to width and
        // height is overwritten below. A bank left undefined is asked for again at the next
        // lookup.
        t.resolve_bank(id, width, height);
        t.resolving = false;
    }
    const Bank* b = entry();
    *width = b ? (int)b->width : 0;
    *height = b ? (int)b->height : 0;
    return b ? b->pixels.get() : nullptr;
}

int mod_texture_bank_batchable(int bank_selected, int mask_check, int semi_mode)
{
    // Subtractive blending (mode 2) depends on draw order within the batch.
    return !mask_check && bank_selected && banks().bank_batching && (semi_mode == 0 || semi_mode == 1 || semi_mode == 3);
}

uint16_t mod_texture_packet_bank(uint32_t source, const uint32_t* words, int count)
{
    // Accepts only nine-word packets with command bytes 0x34 to 0x37, the shaded textured
    // triangles. Result 0 means no bank, which is why id 0 can't be defined.
    if (count != 9 || !words || (words[0] & 0xFC000000u) != 0x34000000u) return 0;
    if (!arena_for(source, 36, 36)) return 0;
    // The high bytes of the colour-1 and colour-2 words (packet bytes 15 and 27).
    return (uint16_t)((words[6] >> 24) << 8 | words[3] >> 24);
}

int mod_texture_packet_precision(uint32_t source, float* weights, float* coords)
{
    // The extra data follows the 36 packet bytes: tag at 36, three weights from 40 and six
    // coordinates from 52, ending at 76.
    if (!weights || !coords || !arena_for(source, 76, 80)) return 0;
    if (psx_read_word(source + 36) != k_precision_tag) return 0;
    for (int i = 0; i < 3; ++i) {
        const float w = read_f32(source + 40 + 4 * i);
        // Weights must lie above 0 and at most 1. A later bad value returns 0 with the arrays
        // partly written, so callers may use them only after a result of 1.
        if (!std::isfinite(w) || !(w > 0.0f) || w > 1.0f) return 0;
        weights[i] = w;
    }
    for (int i = 0; i < 6; ++i) {
        const float c = read_f32(source + 52 + 4 * i);
        if (!std::isfinite(c) || std::fabs(c) > 2048.0f) return 0;
        coords[i] = c;
    }
    return 1;
}

}
