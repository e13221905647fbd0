/*
 * Builds a disc around a guest probe program, boots it in a child process and brings back what the
 * guest left in RAM, on the TTY and in VRAM. The child packs its results into one string of
 * length-prefixed fields and the parent unpacks them by position, so both halves of the run must
 * list the fields in the same order. The same disc can be run on the translated and on the
 * interpreted kernel, and the two results compared field by field. The disc has to exist first,
 * since a run takes the path of its cue sheet.
 */
#include "tests/openbios/probe_support.h"

#include <cstdlib>
#include <cstring>

#include "devices/sio/memcard.h"
#include "gpu/gpu.h"
#include "guest/bios_probe/probe_slots.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"

namespace qprobe {
namespace {

// Keeps the low 21 bits, an offset into 2 MB of RAM: 0x80120000 becomes 0x120000.
constexpr uint32_t kRamMask = 0x1FFFFF;
constexpr uint32_t kTextBytes = 4096;

uint32_t ram_word(uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (addr & kRamMask), 4);
    return v;
}

// Length-prefixed fields across the pipe from the child.
void put(std::string* out, const std::string& field)
{
    // The length goes first, in the host's byte order, so a field may hold zero bytes or newlines;
    // "abc" takes 7 bytes.
    const uint32_t n = (uint32_t)field.size();
    out->append((const char*)&n, 4);
    out->append(field);
}

// On a short input it returns false and leaves the position and the field as they were.
bool take(const std::string& in, size_t* at, std::string* field)
{
    uint32_t n;
    if (*at + 4 > in.size()) return false;
    std::memcpy(&n, in.data() + *at, 4);
    // The check above keeps this subtraction from wrapping; with 10 bytes left, a length of 6 fits
    // and 7 fails.
    if (in.size() - *at - 4 < n) return false;
    *field = in.substr(*at + 4, n);
    *at += 4 + n;
    return true;
}

}  // namespace

std::string make_disc(const std::string& dir, const DiscSpec& spec)
{
    qtest::disc::IsoBuilder iso;
    iso.add_file("SYSTEM.CNF", qtest::disc::system_cnf("QRIN_900.01"));
    iso.add_file("QRIN_900.01", qtest::read_file(qtest::guest_path(spec.probe + ".exe")));
    for (const auto& [path, bytes] : spec.files) iso.add_file(path, bytes);
    iso.set_min_sectors(300);
    UserSectors user = iso.build();
    // The hook changes the built sectors before they are encoded, so its damage ends up in the
    // .bin file.
    if (spec.damage) spec.damage(user, iso);
    const std::string bin = dir + "/" + spec.probe + ".bin", cue = dir + "/" + spec.probe + ".cue";
    qtest::write_file(bin, qtest::disc::encode_mode2_form1(user, 0));
    // The cue names the .bin without a folder, so the two files must stay side by side.
    qtest::write_file(cue, qtest::disc::cue_text({{spec.probe + ".bin", {qtest::disc::CueTrackSpec{1, "MODE2/2352"}}}}));
    return cue;
}

const char* kernel_name(Kernel k) { return k == Kernel::kTranslated ? "translated" : "interpreted"; }

// The vblank callback runs in the child: variables it changes keep their old values in the caller.
ProbeRun run(const RunSpec& spec)
{
    const std::string got = qboot::in_child([&](std::string* out) {
        // The interpreter takes every kernel function: none is run from the
        // translated back end, however its RAM compares with the ROM.
        if (spec.kernel == Kernel::kInterpreted) setenv("PSX_KERNEL_BLESS", "0", 1);
        if (!spec.card_dir.empty()) memcard_init_slots(spec.card_dir.c_str(), nullptr);
        qtest::ConsoleBootOptions o;
        o.bios_path = qboot::kBiosBin;
        o.disc_path = spec.cue;
        o.boot_skip = true;
        qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
        // Ends early once the guest stores its done word, so a probe must write that last; the
        // frame count bounds one that never does.
        boot.run(spec.frames, spec.on_vblank, [] { return ram_word(PROBE_RESULTS) == PROBE_DONE_MAGIC; });
        // The card file is written as the guest writes; nothing is left to flush.
        std::string slots(PROBE_SLOTS * 4, '\0');
        std::memcpy(slots.data(), memory_get_ram_ptr() + (PROBE_RESULTS & kRamMask), slots.size());
        const char* text = (const char*)memory_get_ram_ptr() + (PROBE_TEXT & kRamMask);
        put(out, slots);
        // The text may fill its area without a terminator, so the search for one stops at 4096
        // bytes.
        put(out, std::string(text, strnlen(text, kTextBytes)));
        put(out, std::string((const char*)memory_get_ram_ptr() + (PROBE_DATA & kRamMask), spec.data_bytes));
        static char tty[65536];
        put(out, std::string(tty, (size_t)psx_guest_tty_snapshot(tty, sizeof tty, nullptr)));
        std::string vram;
        for (const auto& [x, y] : spec.vram_points) {
            const uint16_t px = gpu_vram_peek(x, y);
            vram.append((const char*)&px, 2);
        }
        put(out, vram);
        PsxKernelBlessStats st;
        psx_kernel_bless_stats(&st);
        put(out, std::to_string(st.native_hits));
    });
    ProbeRun r;
    size_t at = 0;
    std::string slots, vram, native;
    if (!take(got, &at, &slots) || !take(got, &at, &r.text) || !take(got, &at, &r.data) || !take(got, &at, &r.tty) ||
        !take(got, &at, &vram) || !take(got, &at, &native)) {
        r.error = got.substr(0, 200);
        return r;
    }
    r.slots.resize(PROBE_SLOTS);
    std::memcpy(r.slots.data(), slots.data(), slots.size());
    r.vram.resize(vram.size() / 2);
    // Without points the vector may have a null data pointer, which memcpy must not get.
    if (!r.vram.empty()) std::memcpy(r.vram.data(), vram.data(), r.vram.size() * 2);
    r.kernel_native_calls = std::strtoull(native.c_str(), nullptr, 10);
    r.finished = r.slots[PROBE_DONE] == PROBE_DONE_MAGIC;
    return r;
}

::testing::AssertionResult same_in_both(const ProbeRun& t, const ProbeRun& i)
{
    if (!t.error.empty() || !i.error.empty())
        return ::testing::AssertionFailure() << "a run failed: " << t.error << " / " << i.error;
    if (!t.finished || !i.finished)
        return ::testing::AssertionFailure() << "unfinished: translated " << t.finished << ", interpreted " << i.finished;
    // The native call counts prove that the runs used different kernels; otherwise equal results
    // would show nothing.
    if (t.kernel_native_calls == 0) return ::testing::AssertionFailure() << "the translated run ran no translated kernel code";
    if (i.kernel_native_calls != 0)
        return ::testing::AssertionFailure() << "the interpreted run ran " << i.kernel_native_calls
                                             << " translated kernel functions";
    for (size_t s = 0; s < t.slots.size(); s++)
        if (t.slots[s] != i.slots[s])
            return ::testing::AssertionFailure() << "slot " << s << ": translated 0x" << std::hex << t.slots[s]
                                                 << ", interpreted 0x" << i.slots[s];
    if (t.text != i.text) return ::testing::AssertionFailure() << "text: " << t.text << " / " << i.text;
    if (t.data != i.data) return ::testing::AssertionFailure() << "the data differ";
    if (t.tty != i.tty) return ::testing::AssertionFailure() << "TTY:\n" << t.tty << "\n---\n" << i.tty;
    if (t.vram != i.vram) return ::testing::AssertionFailure() << "the VRAM differs";
    return ::testing::AssertionSuccess();
}

ProbeRun run_both(RunSpec spec)
{
    // The spec is a copy, so the caller's kernel choice stays. A difference is recorded as a test
    // failure, yet the translated run is still returned.
    spec.kernel = Kernel::kTranslated;
    const ProbeRun t = run(spec);
    spec.kernel = Kernel::kInterpreted;
    const ProbeRun i = run(spec);
    EXPECT_TRUE(same_in_both(t, i));
    return t;
}

// Counts whole lines equal to the given one, without their line ends. Text after the last newline
// is a line too, so "a\n" holds "a" and one empty line.
int tty_lines(const std::string& tty, const std::string& line)
{
    int n = 0;
    size_t at = 0;
    while (at <= tty.size()) {
        size_t end = tty.find('\n', at);
        if (end == std::string::npos) end = tty.size();
        std::string l = tty.substr(at, end - at);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l == line) n++;
        at = end + 1;
    }
    return n;
}

}  // namespace qprobe
