/*
 * Edits copies of one good image, saved from the caller's machine, and checks how the acceptance
 * check, the validator and the loader treat each copy. Header edits overwrite words in the raw
 * bytes, while section edits split the image into a list, change the list and assemble it again. A
 * snapshot of the machine taken before the first load is what later states are compared with, so
 * anything a refused load leaves behind shows up as a difference.
 */
#include "tests/savestate/refusals.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/video_timing.h"
#include "savestate/boot_state.h"
#include "tests/savestate/state_kit.h"

namespace qstate {
namespace {

// Works on its own copy, so the caller's list keeps the section. Only the first match goes, and an
// id that is not there leaves the list as it was.
std::vector<Section> without(std::vector<Section> s, uint32_t id)
{
    for (size_t i = 0; i < s.size(); i++)
        if (s[i].id == id) {
            s.erase(s.begin() + (long)i);
            break;
        }
    return s;
}

// Returns a reference into the list, so an edit lands in what is assembled next; it must not be
// used after the list grows or shrinks. A missing id throws, since a row built on an unedited
// image would test nothing.
Section& section(std::vector<Section>& s, uint32_t id)
{
    for (Section& x : s)
        if (x.id == id) return x;
    throw std::logic_error("no such section");
}

// Loads quietly; the standard error text in *err.
int load(const Bytes& img, CPUState& cpu, std::string* err)
{
    testing::internal::CaptureStderr();
    // The result is held because the capture has to be ended before returning.
    const int ok = boot_state_load_buffer(img.data(), img.size(), kBios, kEntry, &cpu);
    *err = testing::internal::GetCapturedStderr();
    return ok;
}

}  // namespace

void check_refusals(CPUState& cpu)
{
    const Bytes good = save(cpu);
    const std::vector<Section> s = sections_of(good);
    struct Row {
        const char* what;
        Bytes image;
        std::string reason;   // the acceptance check's; empty: the check passes
        uint32_t section_id;  // the failing section of a validation refusal
    };
    std::vector<Row> rows;

    rows.push_back({"35 bytes", Bytes(good.begin(), good.begin() + 35), "missing_or_truncated", 0});
    Bytes big = good;
    // The added bytes are zeros behind an intact header, so only the size can be the reason.
    big.resize(BOOT_STATE_MAX_BYTES + 1);
    rows.push_back({"over 64 MiB", big, "too_large", 0});
    Bytes magic = good;
    put32(magic, 0, 0);
    // With two words wrong the reason must name both, magic first; kBios ^ 1 turns 1234ABCD into
    // 1234ABCC.
    put32(magic, 8, kBios ^ 1);
    rows.push_back({"bad magic and another BIOS", magic, "magic=00000000(want 50535842),bios=1234ABCC(want 1234ABCD)", 0});
    Bytes ram8 = good;
    put32(ram8, 32, get32(ram8, 32) ^ BOOT_STATE_RAM_8MB_COOKIE);
    put32(ram8, 4, 10);  // a later reason is not added
    rows.push_back({"8 MiB layout under 2 MiB", ram8, "main_ram=8MiB(want 2MiB)", 0});
    Bytes v10 = good;
    put32(v10, 4, 10);
    rows.push_back({"version 10", v10, "version=10(want 7..9)", 0});

    Bytes short_inflate = good;
    const Section* ram = find(s, 2);
    // The declared length grows by one while the compressed bytes stay the same, so the header
    // still passes and section 2 must fail. Offsets taken from the good image hold for its copy
    // because nothing moves.
    put32(short_inflate, ram->offset + 16, get32(short_inflate, ram->offset + 16) + 1);
    rows.push_back({"RAM inflating one byte short of its declared length", short_inflate, "", 2});
    Bytes past_end = good;
    const Section& last = s.back();
    // Nothing follows the last section, so one more byte in its length runs past the end of the
    // image; in an earlier section it would only reach into the next one.
    put32(past_end, last.offset + 8, get32(past_end, last.offset + 8) + 1);
    rows.push_back({"last payload past the end", past_end, "", last.id});
    std::vector<Section> two18 = s;
    two18.push_back(*find(s, 18));
    rows.push_back({"a second section 18", assemble(good, two18), "", 18});
    rows.push_back({"no section 7", assemble(good, without(s, 7)), "", 7});
    std::vector<Section> dma = s;
    Bytes& d = section(dma, 12).data;
    d[146] = 1;  // the linked-list walk active and emitting,
    d[147] = 3;
    put32(d, 150 + 12, 2);  // 2 words in the node,
    put32(d, 150 + 16, 3);  // the third being sent
    rows.push_back({"DMA walk past its node's word count", assemble(good, dma), "", 12});

    const Bytes before = machine_state(cpu);
    for (const Row& r : rows) {
        char reason[256];
        // Rows with a reason are stopped here; the others must pass with an empty reason and be
        // caught by the validation below, which names the section.
        EXPECT_EQ(boot_state_check_buffer(r.image.data(), r.image.size(), kBios, kEntry, reason, sizeof reason),
                  r.reason.empty() ? 1 : 0)
            << r.what;
        EXPECT_EQ(reason, r.reason) << r.what;
        BootStateVerdict v{};
        EXPECT_EQ(boot_state_validate_buffer(r.image.data(), r.image.size(), kBios, kEntry, &v), 0) << r.what;
        if (r.reason.empty()) {
            EXPECT_EQ(v.section_id, r.section_id) << r.what << ": " << v.rule;
        }
        std::string err;
        EXPECT_EQ(load(r.image, cpu, &err), 0) << r.what;
        // Only a rejected header has a line of its own.
        EXPECT_EQ(err, r.reason.empty() ? "" : "boot_state: reject — " + r.reason + "\n") << r.what;
        EXPECT_EQ(difference(machine_state(cpu), before), "") << r.what << ": nothing changed";
    }
}

void check_accepted_forms(CPUState& cpu)
{
    const Bytes good = save(cpu);
    const Bytes before = machine_state(cpu);
    const std::vector<Section> s = sections_of(good);
    std::string err;

    // Version 8 knew no section 18.
    Bytes v8 = assemble(good, without(s, 18));
    // The same bytes are loaded as version 8 and then as version 9, so the version word alone
    // decides whether the missing section matters.
    put32(v8, 4, 8);
    EXPECT_EQ(load(v8, cpu, &err), 1) << err;
    Bytes v9 = v8;
    put32(v9, 4, 9);
    EXPECT_EQ(load(v9, cpu, &err), 0) << "from version 9 on it is required";

    // Without section 16 the instruction cache stays as it is.
    const uint32_t tag = g_psx_icache_tv[5];
    // A marker that survives only if the load neither writes nor clears this entry.
    g_psx_icache_tv[5] = 0x12345671u;
    EXPECT_EQ(load(assemble(good, without(s, 16)), cpu, &err), 1) << err;
    EXPECT_EQ(g_psx_icache_tv[5], 0x12345671u);
    g_psx_icache_tv[5] = tag;

    // An id this build does not know is skipped.
    std::vector<Section> unknown = s;
    Section junk;
    junk.id = 40;
    junk.data.assign(100, 0xEE);
    // At index 3 it has known sections behind it, so the loader must step over its 100 bytes and
    // still find them.
    unknown.insert(unknown.begin() + 3, junk);
    EXPECT_EQ(load(assemble(good, unknown), cpu, &err), 1) << err;
    EXPECT_EQ(difference(machine_state(cpu), before), "");

    // An 8-byte interrupt section leaves no cycles since vblank.
    std::vector<Section> irq8 = s;
    section(irq8, 4).data.resize(8);
    // Non-zero beforehand, so the 0 read back must come from the load.
    interrupts_set_cycles_since_vblank(1000);
    EXPECT_EQ(load(assemble(good, irq8), cpu, &err), 1) << err;
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
    EXPECT_EQ(i_stat, get32(find(s, 4)->data, 0));
    EXPECT_EQ(i_mask, get32(find(s, 4)->data, 4));

    // Back to the machine as it was.
    ASSERT_EQ(load(good, cpu, &err), 1) << err;
    EXPECT_EQ(difference(machine_state(cpu), before), "");
}

}  // namespace qstate
