// The GPU section of a savestate: layout, round trip, refusals, the
// render-pass checkpoint, the state hash and the text dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "runtime/video_timing.h"

namespace {

// Takes the record at the size the GPU itself reports, so comparing two results covers the whole
// register file.
std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> b(gpu_snapshot_bytes());
    EXPECT_NE(gpu_snapshot_write(b.data()), 0);
    return b;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off)
{
    // The record is little-endian. The top byte is widened to unsigned before the shift, since
    // shifting a promoted int by 24 could run into its sign bit.
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24;
}

void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u16(std::vector<uint8_t>& b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

// A GPU with most registers away from their reset values and a
// CPU-to-VRAM transfer half way.
void busy_gpu()
{
    gpu_init();
    gpu_write_gp1(0x08000009);  // 320 wide, PAL
    gpu_write_gp1(0x05000000 | 20 << 10 | 64);
    gpu_write_gp1(0x06000000 | 0xC60 << 12 | 0x260);
    gpu_write_gp0(0xE100020A);
    gpu_write_gp0(0xE2012345 & 0xE20FFFFF);
    gpu_write_gp0(0xE3000000 | 8 << 10 | 16);
    gpu_write_gp0(0xE4000000 | 239 << 10 | 319);
    // A negative offset must be cut to 11 bits, or its sign bits would overwrite the y field and
    // the opcode.
    gpu_write_gp0(0xE5000000 | (uint32_t(-8) & 0x7FF) | 5 << 11);
    gpu_write_gp0(0xE6000003);
    gpu_write_gp0(0xA0000000);
    // The rectangle is 4 by 4 at (16, 32), which takes 8 words. Only one is sent, so the transfer
    // stands at column 2 of row 0 with 7 words to come.
    gpu_write_gp0(0x00200010);
    gpu_write_gp0(0x00040004);
    gpu_write_gp0(0x11112222);
}

TEST(GpuSnapshot, LayoutOfTheRecord)
{
    busy_gpu();
    const std::vector<uint8_t> b = snapshot();
    ASSERT_EQ(b.size(), 288u);
    EXPECT_EQ(u32_at(b, 0), 10u);              // texpage_x
    EXPECT_EQ(u32_at(b, 28), 0x12345u);        // texture window
    EXPECT_EQ(u32_at(b, 32), 1u);              // set mask
    EXPECT_EQ(u32_at(b, 64), uint32_t(-8));    // draw offset x
    EXPECT_EQ(u32_at(b, 84), 1u);              // video mode
    EXPECT_EQ(u32_at(b, 112), 64u);            // display x
    EXPECT_EQ(u32_at(b, 140), 2u);             // CPU-to-VRAM
    EXPECT_EQ(b[244] | b[245] << 8, 16);       // vram_write_x
    EXPECT_EQ(b[246] | b[247] << 8, 32);       // vram_write_y
    EXPECT_EQ(b[254] | b[255] << 8, 0);        // vram_write_row
    EXPECT_EQ(b[252] | b[253] << 8, 2);        // vram_write_col
    EXPECT_EQ(u32_at(b, 256), 7u);             // words still expected
    EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288u);
    EXPECT_NE(gpu_snapshot_write(nullptr), 0);
}

TEST(GpuSnapshot, RoundTripRestoresTheRegisterFile)
{
    busy_gpu();
    const std::vector<uint8_t> saved = snapshot();
    GpuDisplayInfo before;
    gpu_get_display_info(&before);
    const uint32_t stat = gpu_read_gpustat();

    // Starting from a reset GPU proves that the values come from the record. The video timing is
    // kept outside the registers, so the load must switch it back to PAL as well.
    gpu_init();
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
    ASSERT_EQ(gpu_snapshot_read(saved.data(), 288), 1);
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(gpu_read_gpustat(), stat);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    GpuDisplayInfo after;
    gpu_get_display_info(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The restored transfer carries on where it stopped.
    for (int i = 0; i < 7; ++i) gpu_write_gp0(0x00010001u * (i + 3));
    EXPECT_EQ(gpu_vram_peek(17, 32), 0);  // VRAM travels apart from the record
    EXPECT_EQ(gpu_vram_peek(18, 32), 0x8003);  // set-mask was on
    EXPECT_EQ(gpu_vram_peek(19, 35), 0x8009);
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_IDLE);
}

TEST(GpuSnapshot, WrongSizesAndImpossibleValuesAreRefused)
{
    busy_gpu();
    const std::vector<uint8_t> good = snapshot();
    gpu_init();
    // The state a refused load must leave untouched: after each damaged record the GPU still has
    // to match this reset snapshot, so no field may be stored before all have passed.
    const std::vector<uint8_t> fresh = snapshot();
    std::vector<uint8_t> big(good);
    big.push_back(0);
    EXPECT_EQ(gpu_snapshot_read(good.data(), 287), 0);
    EXPECT_EQ(gpu_snapshot_read(big.data(), 289), 0);
    EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);

    struct Damage {
        const char* what;
        size_t offset;
        int width;
        uint32_t value;
    };
    // Each entry pushes one field just beyond its limits in an otherwise good record. Some limits
    // depend on other fields: column 4 is outside a transfer 4 wide, and 9 remaining words are
    // more than the 8 that 4 by 4 pixels need. Offsets are bytes into the 288-byte record and must
    // follow any change of its layout.
    const Damage damage[] = {
        {"gp0_state", 140, 4, 5},
        {"gp0_words_collected", 208, 4, 17},
        {"gp0_words_needed", 212, 4, 0xFFFFFFFF},
        {"texpage_x", 0, 4, 16},
        {"semi_transparency", 8, 4, 4},
        {"draw_area_right", 56, 4, 1024},
        {"draw_offset_y", 68, 4, 0x00010000},
        {"display_area_y", 116, 4, 512},
        {"polyline_has_prev", 240, 4, 4},
        {"polyline_prev_x", 226, 4, 0x80000000},
        {"vram_write_x", 244, 2, 1024},
        {"vram_write_w", 248, 2, 0},
        {"vram_write_h", 250, 2, 513},
        {"vram_write_col", 252, 2, 4},
        {"vram_write_remaining", 256, 4, 9},
        {"vram_read_active", 260, 4, 2},
        {"vram_read_w", 268, 2, 1025},
        {"s_d24_upload_x1", 276, 4, 1025},
        {"s_d24_present_hold", 280, 4, 0xFFFFFFFF},
    };
    for (const Damage& d : damage) {
        std::vector<uint8_t> bad = good;
        if (d.width == 4) put_u32(bad, d.offset, d.value);
        else put_u16(bad, d.offset, static_cast<uint16_t>(d.value));
        EXPECT_EQ(gpu_snapshot_validate(bad.data(), 288), 0) << d.what;
        EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0) << d.what;
        EXPECT_EQ(snapshot(), fresh) << d.what;
    }
    // A packet being collected must fit its opcode.
    std::vector<uint8_t> bad = good;
    // State 1 means a packet is being collected. A packet runs on its last word, so 8 of 8 words
    // can't be a waiting state, while 3 of 8 can.
    put_u32(bad, 140, 1);
    put_u32(bad, 144, 0x38000000);  // 8 words
    put_u32(bad, 208, 8);
    put_u32(bad, 212, 8);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0);
    put_u32(bad, 208, 3);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 1);
    // A VRAM-to-CPU copy must lie inside its rectangle.
    bad = good;
    put_u32(bad, 260, 1);
    // The rectangle is 4 wide and 2 high, so the row at offset 274 may be 0 or 1; 2 is already
    // past the end.
    put_u16(bad, 268, 4);
    put_u16(bad, 270, 2);
    put_u16(bad, 274, 2);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0);
    put_u16(bad, 274, 1);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 1);
}

// The back end draws with the restored mask bits and texture window, not
// with what it was last told before the load.
TEST(GpuSnapshot, RestoreHandsTheDrawStateToTheBackEnd)
{
    gpu_init();
    gpu_write_gp0(0xE6000002);  // check-mask
    gpu_write_gp0(0xE2000000 | 0x1F | 1 << 10);  // u forced to 8..15
    const std::vector<uint8_t> saved = snapshot();
    gpu_init();
    ASSERT_EQ(gpu_snapshot_read(saved.data(), 288), 1);
    uint16_t* vram = gpu_get_vram();
    vram[5 * 1024 + 5] = 0x8001;
    for (int u = 0; u < 16; ++u) vram[640 + u] = static_cast<uint16_t>(0x100 + u);
    // Only the draw area is set after the load. Mask and window are not sent again, so the results
    // below depend on the restore having passed them on.
    gpu_write_gp0(0xE3000000);
    gpu_write_gp0(0xE4000000 | 511 << 10 | 1023);
    gpu_write_gp0(0x60FFFFFF);  // white rectangle over the marked pixel
    // The rectangle is 2 by 1 at (4, 5). Its right pixel is the marked one and must survive, while
    // its left turns white.
    gpu_write_gp0(0x00050004);
    gpu_write_gp0(0x00010002);
    EXPECT_EQ(vram[5 * 1024 + 5], 0x8001);
    EXPECT_EQ(vram[5 * 1024 + 4], 0x7FFF);
    gpu_write_gp0(0xE100010A);  // 15-bit page at x 640
    gpu_write_gp0(0x65808080);  // raw textured rectangle, u 0
    gpu_write_gp0(0x00100000);
    gpu_write_gp0(0x00000000);
    gpu_write_gp0(0x00010001);
    // The window turns u 0 into 8, so the texel comes from x 648, where 0x100 + 8 was stored.
    EXPECT_EQ(vram[16 * 1024], 0x108);
}

TEST(GpuSnapshot, StateHashSeesEveryStatusRead)
{
    busy_gpu();
    // Hashing must not change what it hashes, hence the repeat; a status read must, even though
    // its result is thrown away.
    const uint64_t h = gpu_pass_state_hash();
    EXPECT_EQ(gpu_pass_state_hash(), h);
    gpu_read_gpustat();
    EXPECT_NE(gpu_pass_state_hash(), h);
}

TEST(GpuSnapshot, CheckpointRestoresOnce)
{
    busy_gpu();
    // This read puts the state that the hash covers beyond its reset value, so the later hash
    // comparison would notice if it were not restored.
    gpu_read_gpustat();
    const std::vector<uint8_t> saved = snapshot();
    const uint64_t h = gpu_pass_state_hash();
    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
    gpu_write_gp0(0x33333333);  // the transfer goes on
    // Changes made directly to the variables must be undone just like those made through the port.
    gpu::texpage_x = 1;
    gpu::draw_offset_y = 100;
    gpu_read_gpustat();
    gpu_pass_checkpoint_restore();
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(gpu_pass_state_hash(), h);
    // The first restore used up the checkpoint, so a second one has to leave this value alone.
    gpu::texpage_x = 3;
    gpu_pass_checkpoint_restore();  // empty now
    EXPECT_EQ(gpu::texpage_x, 3u);
}

TEST(GpuSnapshot, TextDump)
{
    gpu_init();
    char text[4096];
    gpu_cosim_dump(text, sizeof text);
    const std::string s = text;
    // Values are printed in hex as a space, the name, a space and the value. The s_d24 fields are
    // in the binary record but not in this text.
    EXPECT_EQ(s.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u) << s;
    EXPECT_NE(s.find(" display_disabled 1 "), std::string::npos);
    EXPECT_NE(s.find(" h_display_x2 c00 "), std::string::npos);
    EXPECT_NE(s.find(" gp0_cmd_buf15 00000000 "), std::string::npos);
    EXPECT_EQ(s.find("s_d24"), std::string::npos);
    EXPECT_EQ(s.back(), '\n');
    gpu_write_gp0(0xE5000000 | (uint32_t(-8) & 0x7FF));
    gpu_cosim_dump(text, sizeof text);
    EXPECT_NE(std::string(text).find(" draw_offset_x fffffff8 "), std::string::npos);
    // A short buffer holds what fits, terminated.
    char small[12];
    std::memset(small, 'x', sizeof small);
    gpu_cosim_dump(small, sizeof small);
    EXPECT_STREQ(small, " texpage_x ");
    // With a single byte the dump writes nothing, not even a terminator, so a caller can't treat
    // such a buffer as a string.
    char one[1] = {'x'};
    gpu_cosim_dump(one, 1);
    EXPECT_EQ(one[0], 'x');
}

}  // namespace
