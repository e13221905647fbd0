// One disc's content in every kind of image a player may bring boots the same
// way on our BIOS: the same boot file, the same first frames, the same TTY.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"

// What the BIOS sends to its TTY, the transmit register of the DUART on the
// expansion port (the runtime ignores writes there; this program watches them).
std::string s_tty;
constexpr uint32_t kTtyTransmit = 0x1F802023u;

extern "C" void __real_debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint8_t width);
extern "C" void __wrap_debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint8_t width)
{
    if (addr == kTtyTransmit && width == 8) s_tty += (char)value;
    __real_debug_server_trace_mmio_write(addr, value, width);
}

namespace {

constexpr uint32_t kFrames = 60;
constexpr uint32_t kFirstFramesAfterStart = 5;

std::string picture_digest(const qtest::DisplayPicture& p)
{
    return std::to_string(p.width) + "x" + std::to_string(p.height) + " crc " +
           std::to_string(crc32_compute(p.rgb.data(), p.rgb.size()));
}

// What a boot of the disc shows, as text: the frame the game started at, the
// picture a few frames later and at the end, and everything on the TTY.
void boot_summary(const std::string& disc, std::string* out)
{
    qtest::ConsoleBootOptions o = qboot::demo_options(true);
    o.disc_path = disc;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
    std::string first;
    boot.run(kFrames, [&](uint32_t frame) {
        const uint32_t started = boot.game_started_frame();
        if (started && frame == started + kFirstFramesAfterStart) first = picture_digest(qtest::ConsoleBoot::picture());
    });
    *out = "started at frame " + std::to_string(boot.game_started_frame()) + "\nfirst frame " + first +
           "\nlast frame " + picture_digest(qtest::ConsoleBoot::picture()) + "\ntty:\n" + s_tty;
}

TEST(DiscForms, EveryKindOfImageBootsTheSameProgram)
{
    qtest::disc::IsoBuilder iso("QUARRIN_DEMO");
    iso.add_file("SYSTEM.CNF", qtest::disc::system_cnf("QRIN_000.01"));
    iso.add_file("QRIN_000.01", qtest::read_file(qboot::kDemoExe));
    iso.set_min_sectors(300);
    qtest::TempDir dir;
    std::string log;
    const std::vector<qtest::chd::DiscForm> forms = qtest::chd::write_disc_forms(dir.path(), iso.build(), &log);
    ASSERT_EQ(forms.size(), 5u) << log;

    // One boot per process: each form boots in a child of its own, all at once.
    std::vector<std::function<void(std::string*)>> boots;
    for (const auto& form : forms) boots.push_back([path = form.path](std::string* out) { boot_summary(path, out); });
    const std::vector<std::string> got = qboot::in_children(boots);
    const std::string& want = got[0];
    EXPECT_NE(want.find("\ntty:\n"), std::string::npos) << want;
    EXPECT_NE(want.find("BIOS: boot cdrom:\\QRIN_000.01;1"), std::string::npos) << want;
    EXPECT_EQ(want.find("NO BOOT FILE"), std::string::npos) << want;
    EXPECT_EQ(want.find("started at frame 0\n"), std::string::npos) << want;
    for (size_t i = 1; i < forms.size(); i++) EXPECT_EQ(got[i], want) << forms[i].name;
}

}  // namespace
