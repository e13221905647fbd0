// The program on the demo disc in a real window under Xvfb, driven by X key
// events (xdotool; there is no window manager, so the window is focused
// first): the save-state menu saves and loads a slot, the rewind strip goes
// back in time, screenshots show both pictures; and killed with SIGKILL while
// saving over and over, every slot left behind is one state-info accepts.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "savestate/savestate.h"
#include "tests/kit/child_process.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"
#include "tests/kit/xvfb.h"
#include "tests/savestate/demo_kit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qtest::on_path;

bool tools_present()
{
    return qtest::demo_built() && qtest::Xvfb::available() && !on_path("xdotool").empty() && !on_path("import").empty();
}

using qdemo::frame_lines_after;

// The demo's picture: the blue checkered cube and the white title on the dark backdrop.
bool demo_picture(const uint32_t* px, int w, int h)
{
    size_t blue = 0, white = 0;
    for (int i = 0; i < w * h; ++i) {
        const uint32_t r = px[i] >> 16 & 0xFF, g = px[i] >> 8 & 0xFF, b = px[i] & 0xFF;
        blue += b > 150 && r < 100;
        white += r > 200 && g > 200 && b > 200;
    }
    return blue > (size_t)(w * h) / 50 && white > 0;
}

// The program in a window on its own X server.
class DemoWindow {
public:
    explicit DemoWindow(std::vector<std::string> env = {}) : xvfb_("1280x960x24")
    {
        if (!xvfb_.ok()) {
            ADD_FAILURE() << xvfb_.error();
            return;
        }
        env.insert(env.end(), {"DISPLAY=" + xvfb_.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"});
        started_ = run.start({in.exe, "--renderer", "software"}, env, in.dir.path(), in.dir.file("out.log"));
        EXPECT_TRUE(started_);
    }
    bool ok() const { return started_; }

    // Waits for the window and gives it the keyboard.
    bool focus()
    {
        for (int i = 0; i < 300 && wid_.empty(); ++i) {
            const qtest::RunResult r = xdo({"search", "--onlyvisible", "--pid", std::to_string(run.pid)});
            if (r.status == 0 && !r.output.empty()) wid_ = r.output.substr(0, r.output.find('\n'));
            else std::this_thread::sleep_for(100ms);
        }
        if (wid_.empty()) return false;
        for (int i = 0; i < 50; ++i) {
            xdo({"windowfocus", wid_});
            const qtest::RunResult r = xdo({"getwindowfocus"});
            if (r.status == 0 && r.output.substr(0, r.output.find('\n')) == wid_) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The window's place on the screen.
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Rect geometry()
    {
        Rect r;
        const qtest::RunResult g = xdo({"getwindowgeometry", "--shell", wid_});
        const auto value = [&](const char* name) {
            const size_t at = g.output.find(std::string(name) + "=");
            return at == std::string::npos ? 0 : std::atoi(g.output.c_str() + at + std::strlen(name) + 1);
        };
        r.x = value("X");
        r.y = value("Y");
        r.w = value("WIDTH");
        r.h = value("HEIGHT");
        EXPECT_GT(r.w, 0) << g.output;
        return r;
    }
    // A press and release (one event each).
    void key(const std::string& name) { xdo({"key", "--delay", "40", name}); }
    // Held long enough for loops that read the keyboard's state.
    void hold(const std::string& name) { xdo({"keydown", name, "sleep", "0.15", "keyup", name, "sleep", "0.05"}); }

    qtest::Rgba8Image screenshot(const std::string& name)
    {
        const std::string png = in.dir.file(name + ".png");
        const qtest::RunResult r = qtest::run_program(on_path("import"), {"-display", xvfb_.display(), "-window", "root", png});
        EXPECT_EQ(r.status, 0) << r.output;
        if (const char* keep = std::getenv("QUARRIN_KEEP_SCREENSHOT"))
            fs::copy_file(png, std::string(keep) + "." + name + ".png", fs::copy_options::overwrite_existing);
        return qtest::read_png(png);
    }
    // Screenshots until `shows` accepts one (a loaded host draws a menu or a
    // slide later), at most for `limit`; returns the last.
    template <class Shows>
    qtest::Rgba8Image screenshot_until(const std::string& name, Shows shows, std::chrono::seconds limit = 30s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        qtest::Rgba8Image img = screenshot(name);
        while (!shows(img) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(200ms);
            img = screenshot(name);
        }
        return img;
    }

    qtest::DemoInstall in;
    qtest::Child run;

private:
    qtest::RunResult xdo(const std::vector<std::string>& args)
    {
        return qtest::run_program(on_path("xdotool"), args, {"DISPLAY=" + xvfb_.display()});
    }
    qtest::Xvfb xvfb_;
    bool started_ = false;
    std::string wid_;
};

// Pixels of exactly that colour in rows y0..y1 - 1 (all rows when y1 < 0).
size_t count_colour(const qtest::Rgba8Image& img, uint32_t rgb, int y0 = 0, int y1 = -1)
{
    size_t n = 0;
    for (int y = y0 < 0 ? 0 : y0; y < (y1 < 0 || y1 > img.height ? img.height : y1); ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* p = img.at(x, y);
            n += ((uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]) == rgb;
        }
    return n;
}

// Waits until `count` frame lines follow the output's position `from`.
bool lines_after(const qtest::Child& run, size_t from, size_t count)
{
    for (int i = 0; i < 300; ++i) {
        if (frame_lines_after(run.output(), from).size() >= count) return true;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "fewer than " << count << " frame lines after the load\n" << run.output();
    return false;
}

}  // namespace

TEST(DemoWindow, TheMenuSavesAndLoadsASlotAndTheStripRewinds)
{
    if (!tools_present()) GTEST_SKIP() << "the demo, Xvfb, xdotool or ImageMagick is missing";
    DemoWindow w({"PSX_REWIND=1"});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.run.wait_for("tty: demo: frame 60\n", 60s)) << w.run.output();
    ASSERT_TRUE(w.focus()) << "no focusable window";

    // F7: the menu over the whole picture.
    w.key("F7");
    const DemoWindow::Rect g = w.geometry();
    const auto menu_colours = [](const qtest::Rgba8Image& img) {
        size_t n = 0;  // background, bands, rows: most of the picture once the menu covers it
        for (uint32_t c : {0x0F1118u, 0x171B25u, 0x191D27u, 0x2B2830u}) n += count_colour(img, c);
        return n;
    };
    const qtest::Rgba8Image menu = w.screenshot_until(
        "menu", [&](const qtest::Rgba8Image& img) { return menu_colours(img) > (size_t)g.w * g.h * 8 / 10; });
    EXPECT_GT(menu_colours(menu), (size_t)g.w * g.h * 8 / 10) << "the menu covers the window";
    EXPECT_GT(count_colour(menu, 0xFFD24D, g.y, g.y + 46 * g.h / 480), 200u) << "its gold title";

    // '3' then 's': slot 2 is saved and the menu closes.
    w.key("3");
    w.key("s");
    ASSERT_TRUE(w.run.wait_for("savestate: SAVED slot 2 @ pc=0x", 20s)) << w.run.output();
    const std::string slot = w.in.dir.file("openbios/state_80010000_slot02.pst");
    ASSERT_TRUE(w.run.wait_for(" -> " + slot + "\n", 5s)) << w.run.output();
    EXPECT_TRUE(fs::exists(slot));
    const std::string thumb = qtest::read_file(w.in.dir.file("openbios/state_80010000_slot02.thumb"));
    ASSERT_EQ(thumb.size(), (size_t)SAVESTATE_THUMB_BYTES);
    EXPECT_TRUE(demo_picture((const uint32_t*)(thumb.data() + 12), 128, 96)) << "the thumbnail shows the demo";
    std::string out = w.run.output();
    const size_t saved_at = out.find("savestate: SAVED slot 2");
    const std::vector<uint32_t> before_save = frame_lines_after(out.substr(0, saved_at));
    ASSERT_FALSE(before_save.empty());
    const uint32_t save_line = before_save.back();

    // The demo runs on, then F7, '3', 'l' load the slot: its frame lines go back and count on.
    ASSERT_TRUE(w.run.wait_for("tty: demo: frame " + std::to_string(save_line + 90) + "\n", 30s)) << out;
    w.key("F7");
    w.key("3");
    w.key("l");
    ASSERT_TRUE(w.run.wait_for("savestate: LOADED slot 2 -> resuming pc=0x", 20s)) << w.run.output();
    const size_t loaded_at = w.run.output().find("savestate: LOADED slot 2");
    ASSERT_TRUE(lines_after(w.run, loaded_at, 2));
    out = w.run.output();
    const uint32_t reached = frame_lines_after(out.substr(0, loaded_at)).back();
    const std::vector<uint32_t> after_load = frame_lines_after(out, loaded_at);
    ASSERT_GE(after_load.size(), 2u) << out;
    EXPECT_EQ(after_load[0], save_line + 30) << out;
    EXPECT_LT(after_load[0], reached);
    EXPECT_EQ(after_load[1], after_load[0] + 30);

    // F8: the strip at the bottom; Left, Left, Return go two snapshots back.
    ASSERT_TRUE(w.run.wait_for("tty: demo: frame " + std::to_string(save_line + 120) + "\n", 30s));
    w.key("F8");
    const int top = g.y + g.h - 176 * g.h / 480;  // fully slid in
    const auto strip_in = [&](const qtest::Rgba8Image& img) {
        return count_colour(img, 0xFFD24D, top, top + 24 * g.h / 480) > 30u;
    };
    const qtest::Rgba8Image strip = w.screenshot_until("strip", strip_in);
    EXPECT_TRUE(strip_in(strip)) << "the gold REWIND and the frame";
    EXPECT_EQ(count_colour(strip, 0xFFD24D, g.y, top), 0u) << "nothing of the strip above it";
    const size_t before_rewind = w.run.output().size();
    w.hold("Left");
    w.hold("Left");
    w.hold("Return");
    ASSERT_TRUE(w.run.wait_for("savestate: load_timing ", 20s)) << w.run.output();
    out = w.run.output();
    const size_t timing_at = out.find("savestate: load_timing ", before_rewind);
    ASSERT_NE(timing_at, std::string::npos) << out;
    const uint32_t last_printed = frame_lines_after(out.substr(0, timing_at)).back();
    ASSERT_TRUE(lines_after(w.run, timing_at, 1));
    const std::vector<uint32_t> after_rewind = frame_lines_after(w.run.output(), timing_at);
    ASSERT_FALSE(after_rewind.empty());
    EXPECT_LE(after_rewind[0], last_printed) << "back at least 30 frames";

    EXPECT_EQ(w.run.terminate(30s), 0) << w.run.output();
}

TEST(DemoWindow, KilledWhileSavingFromTheMenuLeavesSlotsStateInfoAccepts)
{
    if (!tools_present()) GTEST_SKIP() << "the demo, Xvfb, xdotool or ImageMagick is missing";
    std::mt19937 rng(std::random_device{}());
    std::string kept;  // a slot file one round left behind, for the headless load at the end
    qtest::TempDir keep;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        DemoWindow w;
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w.run.wait_for("tty: demo: frame 30\n", 60s)) << w.run.output();
        ASSERT_TRUE(w.focus());
        // F7 and 's' every 150 ms, until the first save is written (a loaded
        // host may take a while for it); then, as the keys go on, the kill
        // comes at a random moment.
        const std::string slot = w.in.dir.file("openbios/state_80010000_slot00.pst");
        const auto saved = [&] { return w.run.output().find("savestate: SAVED slot 0 @ pc=0x") != std::string::npos; };
        const auto first_limit = std::chrono::steady_clock::now() + 60s;
        while (!saved() && std::chrono::steady_clock::now() < first_limit) {
            w.key("F7");
            w.key("s");
            std::this_thread::sleep_for(150ms);
        }
        ASSERT_TRUE(saved()) << w.run.output();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600 + rng() % 1500);
        while (std::chrono::steady_clock::now() < until) {
            w.key("F7");
            w.key("s");
            std::this_thread::sleep_for(150ms);
        }
        EXPECT_EQ(w.run.terminate(10s, SIGKILL), -SIGKILL);
        ASSERT_TRUE(fs::exists(slot)) << "the slot saved before the kill is gone";
        const qtest::RunResult info = qtest::run_program(qtest::tool_path("state-info"), {slot});
        EXPECT_EQ(info.status, 0) << info.output;
        if (info.status == 0) fs::copy_file(slot, kept = keep.file("slot00.pst"), fs::copy_options::overwrite_existing);
    }
    ASSERT_FALSE(kept.empty());
    qtest::DemoInstall in;
    fs::create_directories(in.dir.file("openbios"));
    fs::copy_file(kept, in.dir.file("openbios/state_80010000_slot00.pst"));
    qtest::Child run;
    ASSERT_TRUE(run.start({in.exe, "--headless"}, {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "PSX_LOAD_SLOT=0"}, in.dir.path(),
                          in.dir.file("out.log")));
    EXPECT_TRUE(run.wait_for("savestate: LOADED slot 0", 60s)) << run.output();
    EXPECT_EQ(run.terminate(30s), 0);
}
