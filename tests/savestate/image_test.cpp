// The savestate image on a machine without a guest: its layout, the section
// writer's compression rule, a whole round trip, and the loads that must be
// refused (changing nothing) or accepted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"
#include "savestate/boot_state.h"
#include "tests/savestate/refusals.h"
#include "tests/savestate/state_kit.h"

using namespace qstate;

namespace {

// Keeps the order of the sections in the image, so comparing with a list checks their sequence as
// well as their presence.
std::vector<uint32_t> ids_of(const Bytes& image)
{
    std::vector<uint32_t> ids;
    for (const Section& s : sections_of(image)) ids.push_back(s.id);
    return ids;
}

}  // namespace

TEST(SavestateImage, HeaderAndSectionsInTheirOrder)
{
    Machine m;
    const Bytes img = save(m.cpu);
    const uint8_t magic[4] = {0x42, 0x58, 0x53, 0x50};
    EXPECT_EQ(std::memcmp(img.data(), magic, 4), 0);
    // The header is nine 32-bit words: after the magic come version, BIOS, entry, codegen hash,
    // ABI tag, codegen version, section count and, at 32, the mod memory layout. The acceptance
    // test below patches the same offsets.
    EXPECT_EQ(get32(img, 4), 9u);
    EXPECT_EQ(get32(img, 8), kBios);
    EXPECT_EQ(get32(img, 12), kEntry);
    EXPECT_EQ(get32(img, 16), 0xE41C5A9Du);
    EXPECT_EQ(get32(img, 20), 0x0002001Eu);
    EXPECT_EQ(get32(img, 24), 18u);
    EXPECT_EQ(get32(img, 28), 17u);
    EXPECT_EQ(get32(img, 32), 0u) << "2 MiB and empty mod arenas";
    EXPECT_EQ(ids_of(img), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18}));

    // Sizes and encodings: the short device sections are stored as they are,
    // the big ones compressed; sections 4, 5, 6 and 18 are never compressed.
    const std::vector<Section> s = sections_of(img);
    // bytes is the length after inflating: RAM counts as 2097152 although it is stored compressed.
    // Section 12 with 253 bytes stays just under the 256-byte limit, section 7 with 288 is over
    // it. Section 15 has no row, so only its place in the order is checked.
    const struct {
        uint32_t id;
        size_t bytes;
        uint32_t encoding;
    } want[] = {{1, 524, 1},     {2, 2097152, 1}, {3, 1024, 1},   {4, 12, 0},   {5, 48, 0},     {6, 8, 0},
                {7, 288, 1},     {8, 1048576, 1}, {9, 3120, 1},   {10, 524288, 1}, {11, 4935, 1}, {12, 253, 0},
                {13, 593, 1},    {16, 4096, 1},   {14, 64, 0},    {18, 4, 0}};
    for (const auto& w : want) {
        const Section* x = find(s, w.id);
        ASSERT_NE(x, nullptr) << w.id;
        EXPECT_EQ(x->data.size(), w.bytes) << "section " << w.id;
        EXPECT_EQ(x->encoding, w.encoding) << "section " << w.id;
    }

    // Once a mod arena holds data, its section follows the scratchpad and the
    // layout cookie names the arenas.
    ASSERT_NE(psx_mod_memory_alloc(64, 4), 0u);
    const Bytes with_mods = save(m.cpu);
    // One more than the 17 before: section 17 is left out altogether while the arenas are empty,
    // not written with no data.
    EXPECT_EQ(get32(with_mods, 28), 18u);
    EXPECT_EQ(ids_of(with_mods),
              (std::vector<uint32_t>{1, 2, 3, 17, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18}));
    EXPECT_EQ(get32(with_mods, 32), psx_mod_memory_layout_cookie());
    EXPECT_NE(get32(with_mods, 32), 0u);
}

// Writes zeros just below and at the limit, with and without the raw flag; only the 256-byte
// payload of a writer that is not raw may come out compressed.
TEST(SavestateImage, PayloadsUnder256BytesAndRawWritersAreNotCompressed)
{
    const Bytes zeros(256, 0);
    for (const bool raw : {false, true})
        for (const size_t n : {255u, 256u}) {
            StateWriter w{};
            w.raw = raw;
            ASSERT_EQ(write_section(&w, 7, zeros.data(), n), 1);
            // The memory writer's buffer belongs to the caller, who releases it with free(), so
            // the bytes are copied out first.
            const Bytes out(w.data, w.data + w.size);
            std::free(w.data);
            const bool compressed = !raw && n == 256;
            EXPECT_EQ(get32(out, 0), 7u);
            EXPECT_EQ(get32(out, 4), compressed ? 1u : 0u) << "raw " << raw << " length " << n;
            if (compressed) {
                EXPECT_EQ(get32(out, 16), 256u) << "the length word before the stream";
                // A section has a 16-byte header: id, encoding, then the payload length as 64
                // bits. For a compressed payload that length includes the word holding the
                // uncompressed size.
                EXPECT_EQ(get32(out, 8), out.size() - 16);
                EXPECT_LT(out.size(), 16 + n);
            } else {
                EXPECT_EQ(get32(out, 8), n);
                EXPECT_EQ(out.size(), 16 + n);
            }
        }
    // The same rule through a file writer; null data with a length fails.
    FILE* f = std::tmpfile();
    StateWriter fw{};
    fw.file = f;
    ASSERT_EQ(write_section(&fw, 2, zeros.data(), 256), 1);
    ASSERT_EQ(write_section(&fw, 3, zeros.data(), 255), 1);
    EXPECT_EQ(write_section(&fw, 3, nullptr, 1), 0);
    // The refused write must leave the writer's byte count and the file position in step, since
    // the buffer below is sized by that count.
    EXPECT_EQ(fw.size, (size_t)std::ftell(f));
    std::rewind(f);
    Bytes file(fw.size);
    ASSERT_EQ(std::fread(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    EXPECT_EQ(get32(file, 4), 1u);
    // The second section starts after the first one's 16-byte header and payload, and its encoding
    // word is 4 bytes further on.
    EXPECT_EQ(get32(file, 16 + get32(file, 8) + 4), 0u) << "the second section is raw";
}

// Records the state, saves it, overwrites what was set, loads the image and compares. A field the
// load forgets would keep its overwritten value and show up as a difference.
TEST(SavestateImage, AWholeMachineRoundTrips)
{
    Machine m;
    // A machine with something in every memory.
    for (uint32_t i = 0; i < memory_get_ram_bytes(); i += 4099) memory_get_ram_ptr()[i] = (uint8_t)(i >> 3);
    uint16_t pixels[64];
    // The largest value is 63 * 517 = 32571, below 0x8000, so bit 15 stays clear in all 64 pixels
    // of the 8 by 8 block.
    for (int i = 0; i < 64; i++) pixels[i] = (uint16_t)(i * 517);
    gr_vram_transfer_in(100, 200, 8, 8, pixels);
    for (uint32_t i = 0; i < spu_get_ram_bytes(); i += 511) spu_get_ram_ptr()[i] = (uint8_t)i;
    timers_write(0x1F801108, 0x1234);
    m.cpu.gpr[4] = 0xCAFEF00D;
    m.cpu.pc = 0x80010000;

    // Taken before the save, so a save that disturbed the machine would also fail the comparison
    // at the end.
    const Bytes before = machine_state(m.cpu);
    const Bytes img = save(m.cpu);

    // Change everything, then load.
    std::memset(memory_get_ram_ptr(), 0x55, memory_get_ram_bytes());
    std::memset(spu_get_ram_ptr(), 0x66, spu_get_ram_bytes());
    std::vector<uint16_t> white(1024 * 512, 0x7FFF);
    // Covers the whole 1024 by 512 VRAM, so the pixels outside the small block have to be restored
    // too.
    gr_vram_transfer_in(0, 0, 1024, 512, white.data());
    timers_write(0x1F801108, 0x0001);
    m.cpu = CPUState{};
    const int16_t cd[8] = {1000, -1000, 1000, -1000, 1000, -1000, 1000, -1000};
    // Eight samples make four stereo frames. They are queued after the save and must be gone once
    // the load is done.
    spu_cd_audio_push(cd, 4);

    testing::internal::CaptureStderr();
    ASSERT_EQ(boot_state_load_buffer(img.data(), img.size(), kBios, kEntry, &m.cpu), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The read time is 0.0 because the image comes from memory; the size printed as file= is the
    // buffer's length.
    EXPECT_NE(err.find("savestate: load_timing read=0.0 inflate="), std::string::npos) << err;
    EXPECT_NE(err.find(" ms (file=" + std::to_string(img.size()) + ")\n"), std::string::npos) << err;

    EXPECT_EQ(difference(machine_state(m.cpu), before), "") << "every section as it was saved";
    EXPECT_EQ(m.cpu.gpr[4], 0xCAFEF00Du);
    SpuDebugInfo spu{};
    spu_debug_info(&spu);
    EXPECT_EQ(spu.cd_fifo_frames, 0u) << "CD audio queued before the load does not play after it";
}

TEST(SavestateImage, DamagedImagesAreRefusedWholeAndTheAcceptedOldFormsLoad)
{
    Machine m;
    m.cpu.pc = 0x80010000;
    qstate::check_refusals(m.cpu);
    qstate::check_accepted_forms(m.cpu);
}

TEST(SavestateImage, AcceptanceCheckReasons)
{
    Machine m;
    const Bytes good = save(m.cpu);
    // The old text has to be gone after an accepted check, so a caller may reuse its buffer.
    char reason[256] = "stale";
    EXPECT_EQ(boot_state_check_buffer(good.data(), good.size(), kBios, kEntry, reason, sizeof reason), 1);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(boot_state_check_buffer(good.data(), good.size(), kBios, kEntry, nullptr, 0), 1);

    // Everything after the layout wrong at once, in the check's order.
    Bytes all = good;
    // The check does not stop at the first mismatch but appends a reason for each. BIOS and entry
    // stay right in the image and are made wrong through the call's arguments. The expected ABI
    // tag 131102 is the header's 0x0002001E in decimal.
    put32(all, 4, 6);
    put32(all, 16, 1);
    put32(all, 20, 2);
    put32(all, 24, 3);
    EXPECT_EQ(boot_state_check_buffer(all.data(), all.size(), 0xB105, 0x80020000, reason, sizeof reason), 0);
    EXPECT_STREQ(reason,
                 "version=6(want 7..9),bios=1234ABCD(want 0000B105),entry=80010000(want 80020000),"
                 "codegen_hash=00000001(want E41C5A9D),abi_tag=2(want 131102),codegen_ver=3(want 18)");
    // A short buffer keeps what fits: the first reason cut, nothing after it.
    char small[12];
    // Twelve bytes hold 11 characters and the terminating zero, which cuts the text after
    // "version=6(w".
    EXPECT_EQ(boot_state_check_buffer(all.data(), all.size(), 0xB105, 0x80020000, small, sizeof small), 0);
    EXPECT_STREQ(small, "version=6(w");
    // Another mod layout ends the check: nothing follows it.
    Bytes layout = all;
    // The copy keeps the wrong version, hash and tags, so their reasons would appear if the check
    // went on past the layout.
    put32(layout, 32, 0x1234);
    EXPECT_EQ(boot_state_check_buffer(layout.data(), layout.size(), kBios, kEntry, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "enhancement_memory_layout");
    EXPECT_EQ(boot_state_check_buffer(nullptr, 100, kBios, kEntry, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "missing_or_truncated");
}

TEST(SavestateImage, ClaimsPastTheBoundsAreRefusedBeforeAnythingIsAllocated)
{
    Machine m;
    const Bytes good = save(m.cpu);
    const std::vector<Section> s = sections_of(good);
    // Start of the RAM section's header: the payload length is at +8 with its upper half at +12,
    // and the uncompressed size is at +16.
    const size_t ram = find(s, 2)->offset;
    Bytes huge_inflate = good;  // RAM declares 4 GiB uncompressed
    put32(huge_inflate, ram + 16, 0xFFFFFFFFu);
    Bytes huge_payload = good;  // a payload of 2^40 bytes
    // The upper half of the 64-bit length counts units of 2^32, so 0x100 there adds 256 * 2^32 =
    // 2^40 to the real length.
    put32(huge_payload, ram + 12, 0x100);
    Bytes many = good;  // four billion sections
    put32(many, 28, 0xFFFFFFFFu);
    // In a child that cannot allocate a gigabyte: every load is refused, none
    // runs out of memory.
    auto load_limited = [&] {
        // Set inside the lambda, which the exit assertion runs in a child process, so the test
        // program keeps its own address space.
        qtest::limit_address_space(1ull << 30);
        int refused = 0;
        for (const Bytes* b : {&huge_inflate, &huge_payload, &many})
            refused += boot_state_load_buffer(b->data(), b->size(), kBios, kEntry, &m.cpu) == 0;
        // The number of refusals becomes the exit status, 3 when all the images are turned down. A
        // child that dies for lack of memory ends with another status and fails the test.
        _exit(refused);
    };
    EXPECT_EXIT(load_limited(), testing::ExitedWithCode(3), "");
    // Validating again in the parent names the rule that refused each image, which the child's
    // exit status cannot tell.
    BootStateVerdict v{};
    EXPECT_EQ(boot_state_validate_buffer(huge_inflate.data(), huge_inflate.size(), kBios, kEntry, &v), 0);
    EXPECT_STREQ(v.rule, "declared length outside 1 byte..64 MiB");
    EXPECT_EQ(boot_state_validate_buffer(huge_payload.data(), huge_payload.size(), kBios, kEntry, &v), 0);
    EXPECT_STREQ(v.rule, "payload longer than 64 MiB");
    EXPECT_EQ(boot_state_validate_buffer(many.data(), many.size(), kBios, kEntry, &v), 0);
    EXPECT_STREQ(v.rule, "section count outside 1..256");
}
