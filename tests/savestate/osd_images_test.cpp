// The slot menu and rewind strip pictures against golden PNGs (pad icons,
// whose pixels are the drawer's own choice, left out of the comparison), the
// strip's clipping at both edges, the SDL overlay on a software renderer and
// the master volume.
#include "savestate/osd_images.h"

#include <SDL.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/host_keymap.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"
#include "tests/kit/rewind_kit.h"

namespace {

struct Box {
    int x, y, w, h;
    bool holds(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// The 24 pixels left of each pad label, from 6 rows above its line to 6 below.
std::vector<Box> icon_boxes(std::initializer_list<int> xs, int label_y)
{
    std::vector<Box> v;
    for (int x : xs) v.push_back({x, label_y - 6, 24, 20});
    return v;
}
const std::vector<Box> kMenuIcons = icon_boxes({32, 132, 230, 328}, 428);
const std::vector<Box> kStripIcons = icon_boxes({12, 116, 216}, 159);

std::string golden_path(const std::string& name)
{
    return std::string(QUARRIN_SOURCE_DIR) + "/tests/savestate/golden/" + name + ".png";
}

bool write_rgba(const std::string& path, const uint32_t* px, int w, int h)
{
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        rgba[i * 4 + 0] = (uint8_t)(px[i] >> 16);
        rgba[i * 4 + 1] = (uint8_t)(px[i] >> 8);
        rgba[i * 4 + 2] = (uint8_t)px[i];
        rgba[i * 4 + 3] = (uint8_t)(px[i] >> 24);
    }
    return qtest::write_png(path, rgba.data(), (uint32_t)w, (uint32_t)h, 4);
}

// Exact comparison with golden/<name>.png outside the boxes. QUARRIN_UPDATE_GOLDEN=1 rewrites it.
::testing::AssertionResult matches_golden(const uint32_t* px, int w, int h, const std::string& name,
                                          const std::vector<Box>& skip)
{
    const std::string golden = golden_path(name);
    const char* update = std::getenv("QUARRIN_UPDATE_GOLDEN");
    if (update && *update && *update != '0') {
        std::filesystem::create_directories(std::filesystem::path(golden).parent_path());
        if (!write_rgba(golden, px, w, h)) return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess();
    }
    if (!std::filesystem::exists(golden)) return ::testing::AssertionFailure() << golden << " is missing";
    const qtest::Rgba8Image want = qtest::read_png(golden);
    if (want.width != w || want.height != h)
        return ::testing::AssertionFailure() << "size " << w << "x" << h << ", golden " << want.width << "x" << want.height;
    int differ = 0, fx = -1, fy = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool skipped = false;
            for (const Box& b : skip) skipped = skipped || b.holds(x, y);
            if (skipped) continue;
            const uint8_t* g = want.at(x, y);
            const uint32_t p = px[(size_t)y * w + x];
            const uint32_t gp = (uint32_t)g[3] << 24 | (uint32_t)g[0] << 16 | (uint32_t)g[1] << 8 | g[2];
            if (gp != p && differ++ == 0) fx = x, fy = y;
        }
    if (differ == 0) return ::testing::AssertionSuccess();
    const std::string kept = (std::filesystem::temp_directory_path() / (name + ".actual.png")).string();
    write_rgba(kept, px, w, h);
    return ::testing::AssertionFailure() << differ << " pixels differ from " << golden << ", first at (" << fx << ", "
                                         << fy << "); picture kept as " << kept;
}

// A thumbnail that shows its orientation: red grows to the right, green downwards, blue is the seed.
std::vector<uint32_t> pattern(uint32_t seed)
{
    std::vector<uint32_t> t(128 * 96);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x)
            t[(size_t)y * 128 + x] = 0xFF000000u | (uint32_t)(x * 2) << 16 | (uint32_t)(y * 2) << 8 | (seed * 40 & 0xFF);
    return t;
}

class SlotMenu : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        host_keymap_load(nullptr);
        testing::internal::CaptureStdout();
        savestate_configure(dir.path().c_str(), 0x1234ABCDu, 0x80010000u, "openbios", 0);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override { psx_savestate_menu_set_state(0, 0); }

    std::string slot_file(int slot, const char* ext) const
    {
        char path[1024];
        EXPECT_TRUE(savestate_slot_path(slot, path, sizeof path));
        std::string p = path;
        return p.substr(0, p.size() - 3) + ext;
    }
    // A slot file dated `when` (seconds since 1970, UTC).
    void slot(int slot, time_t when) const
    {
        const std::string p = slot_file(slot, "pst");
        qtest::write_file(p, "not an image: the menu only looks at the date");
        const struct utimbuf t{when, when};
        ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    void thumb(int slot, uint32_t seed) const
    {
        std::string bytes(SAVESTATE_THUMB_BYTES, '\0');
        const uint32_t head[3] = {SAVESTATE_THUMB_MAGIC, 128, 96};
        std::memcpy(bytes.data(), head, 12);  // little-endian host
        const std::vector<uint32_t> t = pattern(seed);
        std::memcpy(bytes.data() + 12, t.data(), t.size() * 4);
        qtest::write_file(slot_file(slot, "thumb"), bytes);
    }
    static const uint32_t* image()
    {
        const uint32_t* px = nullptr;
        int w = 0, h = 0;
        EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        return px;
    }
    qtest::TempDir dir;
};

uint32_t at(const uint32_t* px, int w, int x, int y) { return px[(size_t)y * w + x]; }

}  // namespace

TEST_F(SlotMenu, FirstAndLastSlotsThumbnailsNewBoxesAndDates)
{
    slot(0, 1700000000);   // 2023-11-14 22:13 UTC
    thumb(0, 1);
    slot(2, 1600000000);   // a file without a thumbnail: the box and a date
    slot(11, 1650000000);
    thumb(11, 5);
    thumb(10, 3);          // a thumbnail without a slot file: the picture and "NEW SLOT"

    psx_savestate_menu_set_state(1, 0);
    const uint32_t* first = image();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(matches_golden(first, 640, 480, "menu_slot01", kMenuIcons));
    // The first row is the highlighted one: its outline is gold, the second's is not.
    EXPECT_EQ(at(first, 640, 28, 58), 0xFFFFD24Du);
    EXPECT_EQ(at(first, 640, 28, 58 + 114), 0xFF303746u);
    // The thumbnail is opaque and scaled by nearest sampling: its last column is source column 127.
    EXPECT_EQ(at(first, 640, 146 + 135, 61) & 0xFFFF0000u, 0xFF000000u | 254u << 16);

    psx_savestate_menu_set_state(1, 11);
    const uint32_t* last = image();
    EXPECT_TRUE(matches_golden(last, 640, 480, "menu_slot12", kMenuIcons));
    EXPECT_EQ(at(last, 640, 28, 58 + 228), 0xFFFFD24Du);
    EXPECT_EQ(at(last, 640, 28, 58), 0xFF303746u);

    // Closed: no image at all.
    psx_savestate_menu_set_state(0, 11);
    const uint32_t* px = first;
    int w = 1, h = 1;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 0);
}

TEST_F(SlotMenu, RedrawsOnlyWhenItsStateOrTheSlotsChanged)
{
    psx_savestate_menu_set_state(1, 4);
    const std::vector<uint32_t> before(image(), image() + 640 * 480);
    thumb(4, 2);  // on disk now, but the menu has not been told
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image()));
    psx_savestate_menu_set_state(1, 4);  // the same state: nothing to redraw
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image()));
    psx_savestate_menu_note_slots_changed();  // as after a good save
    EXPECT_FALSE(std::equal(before.begin(), before.end(), image()));
    // Slots are clamped to 0..11.
    psx_savestate_menu_set_state(1, 40);
    const std::vector<uint32_t> high(image(), image() + 640 * 480);
    psx_savestate_menu_set_state(1, 11);
    EXPECT_TRUE(std::equal(high.begin(), high.end(), image()));
}

TEST(OsdText, LowerCaseIsDrawnAsCapitalsAndMissingGlyphsAsQuestionMarks)
{
    std::vector<uint32_t> a(64 * 16, 0), b(64 * 16, 0), blank(64 * 16, 0);
    osd_draw_text(a.data(), 64, 16, 0, 0, "save[", 0xFFFFFFFF, 1);
    osd_draw_text(b.data(), 64, 16, 0, 0, "SAVE?", 0xFFFFFFFF, 1);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, blank);
    // Scale 2 draws each glyph pixel as a 2 x 2 square; text past the edges is clipped, not wrapped.
    std::vector<uint32_t> big(64 * 16, 0);
    osd_draw_text(big.data(), 64, 16, -4, 0, "I", 0xFFFFFFFF, 2);
    osd_draw_text(big.data(), 64, 16, 60, 0, "I", 0xFFFFFFFF, 2);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) {
            // 'I' is bits 1..4 in its first row (0x1E): columns 2..9 at scale 2.
            const bool left = y < 2 && x >= 0 && x < 6, right = y < 2 && x >= 62;
            if (left || right) {
                EXPECT_EQ(big[(size_t)y * 64 + x], 0xFFFFFFFFu) << x << "," << y;
            }
        }
    std::vector<uint32_t> row_below(64 * 2, 0);
    osd_draw_text(row_below.data(), 64, 1, 60, 0, "I", 0xFFFFFFFF, 2);
    EXPECT_EQ(row_below[64 + 0], 0u) << "nothing wraps into the next row";
}

namespace {

std::vector<std::vector<uint32_t>> g_thumbs;
uint32_t tick_at(uint32_t i) { return 1 + 15 * i; }
const uint32_t* thumb_at(uint32_t i) { return i < g_thumbs.size() ? g_thumbs[i].data() : nullptr; }

std::vector<uint32_t> strip(uint32_t count, int selection)
{
    g_thumbs.clear();
    for (uint32_t i = 0; i < count; ++i) g_thumbs.push_back(pattern(i + 1));
    std::vector<uint32_t> px(640 * 176, 0);
    const OsdStripView v{count, selection, tick_at, thumb_at};
    osd_draw_rewind_strip(px.data(), &v);
    return px;
}

}  // namespace

TEST(RewindStrip, EmptyMiddleAndLastSelectionsAgainstTheirPictures)
{
    host_keymap_load(nullptr);
    EXPECT_TRUE(matches_golden(strip(0, 0).data(), 640, 176, "strip_empty", kStripIcons));
    EXPECT_TRUE(matches_golden(strip(5, 2).data(), 640, 176, "strip_5_middle", kStripIcons));
    const std::vector<uint32_t> last = strip(5, 4);
    EXPECT_TRUE(matches_golden(last.data(), 640, 176, "strip_5_last", kStripIcons));

    // Selected last: entry 1 starts at column -58 and entry 0 lies wholly left of the strip.
    // Their pixels stop at column 0 and never reach the end of the row above.
    constexpr uint32_t kBackground = 0xE0101218;
    for (int y = 26; y <= 101; ++y)
        for (int x = 560; x < 640; ++x) ASSERT_EQ(at(last.data(), 640, x, y), kBackground) << x << "," << y;
    // Entry 1's picture shows its right part from column 0 (source columns from 58 * 128 / 96 on).
    EXPECT_EQ(at(last.data(), 640, 0, 40), pattern(2)[(size_t)((40 - 28) * 96 / 72) * 128 + 58 * 128 / 96]);
    // Its right frame column is at 96 - 58 = 38.
    EXPECT_EQ(at(last.data(), 640, 38, 40), 0xFF3A3A3Au);
}

TEST(RewindStrip, NoImageOnceTheSlideIsAtOneHundredthOrBelow)
{
    qtest::open_bare_rewind_overlay();
    if (HasFatalFailure()) return;
    const struct {
        float slide;
        int shown;
    } rows[] = {{0.0f, 0}, {0.01f, 0}, {0.0101f, 1}, {0.5f, 1}, {1.0f, 1}};
    for (const auto& r : rows) {
        psx_rewind_set_slide_for_test(r.slide);
        const uint32_t* px = nullptr;
        int w = -1, h = -1;
        EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), r.shown) << r.slide;
        EXPECT_EQ(px != nullptr, r.shown == 1) << r.slide;
        EXPECT_EQ(w, r.shown ? 640 : 0);
        EXPECT_EQ(h, r.shown ? 176 : 0);
    }
    // The drawer marks the rewind state's picture current.
    EXPECT_EQ(psx_rewind_panel_current(), 1);
    EXPECT_EQ(host_osd_needs_present(), 1);
    psx_rewind_reset_for_test();
}

TEST(HostOsd, SdlOverlayOnASoftwareRendererAndTheVolume)
{
    ASSERT_EQ(SDL_Init(0), 0) << SDL_GetError();
    SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, 1280, 960, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(target, nullptr);
    SDL_Renderer* r = SDL_CreateSoftwareRenderer(target);
    ASSERT_NE(r, nullptr) << SDL_GetError();
    host_keymap_load(nullptr);
    const auto px = [&](int x, int y) { return ((const uint32_t*)target->pixels)[(size_t)y * target->pitch / 4 + x]; };
    const auto clear = [&] {
        SDL_SetRenderDrawColor(r, 0, 255, 0, 255);
        SDL_RenderClear(r);
    };

    qtest::open_bare_rewind_overlay();
    if (HasFatalFailure()) return;
    psx_rewind_set_slide_for_test(0.5f);
    clear();
    host_osd_draw_sdl(r);
    SDL_RenderPresent(r);
    // 176 rows scaled by 960 / 480 = 352, half of them in: from row 960 - 176 = 784, the whole width.
    constexpr uint32_t kGreen = 0xFF00FF00;
    EXPECT_EQ(px(640, 783), kGreen);
    for (int x : {0, 640, 1279}) EXPECT_NE(px(x, 784), kGreen) << x;
    EXPECT_NE(px(1279, 959), kGreen);
    psx_rewind_reset_for_test();

    // Nothing to show: the picture stays as it was.
    clear();
    host_osd_draw_sdl(r);
    EXPECT_EQ(px(640, 900), kGreen);

    // The menu covers the whole output, also behind a logical size.
    psx_savestate_menu_set_state(1, 0);
    SDL_RenderSetLogicalSize(r, 640, 480);
    clear();
    host_osd_draw_sdl(r);
    int green = 0;
    for (int y = 0; y < 960; ++y)
        for (int x = 0; x < 1280; ++x) green += px(x, y) == kGreen;
    EXPECT_EQ(green, 0);
    EXPECT_EQ(px(0, 0), 0xFF171B25u);
    EXPECT_EQ(px(1279, 959), 0xFF171B25u);
    EXPECT_EQ(host_osd_needs_present(), 1);
    psx_savestate_menu_set_state(0, 0);
    EXPECT_EQ(host_osd_needs_present(), 0);

    osd_forget_sdl_textures();
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(target);
    SDL_Quit();

    // The master volume.
    EXPECT_EQ(host_volume_get(), 100);
    const struct {
        int start, delta, want;
    } rows[] = {{20, -30, 0}, {90, 30, 100}, {50, 5, 55}, {0, -1, 0}};
    for (const auto& v : rows) {
        host_volume_set(v.start);
        EXPECT_EQ(host_volume_adjust(v.delta), v.want) << v.start << " " << v.delta;
        EXPECT_EQ(host_volume_get(), v.want);
    }
    host_volume_set(250);
    EXPECT_EQ(host_volume_get(), 100);
    host_volume_set(-3);
    EXPECT_EQ(host_volume_get(), 0);
    // No notice or volume picture in this system.
    const uint32_t* p = (const uint32_t*)1;
    int w = 1, h = 1;
    EXPECT_EQ(host_osd_image(&p, &w, &h), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(host_osd_volume_image(&p, &w, &h), 0);
    EXPECT_EQ(w + h, 0);
}
