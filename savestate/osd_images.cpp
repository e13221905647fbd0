// The slot menu and rewind strip pictures, the host's notice interface (which
// shows nothing in this system) and the master volume.
#include "savestate/osd_images.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "frontend/host_keymap.h"
#include "frontend/sdl_compat.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"

namespace {

// font8x8_basic, character codes 32..90: public domain, by Daniel Hepper,
// after the IBM PC BIOS glyphs. Eight bytes per glyph, rows top to bottom,
// bit 0 the leftmost pixel.
const uint8_t FONT8[59][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18, 0x00},  // '!'
    {0x36, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // '"'
    {0x36, 0x36, 0x7F, 0x36, 0x7F, 0x36, 0x36, 0x00},  // '#'
    {0x0C, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x0C, 0x00},  // '$'
    {0x00, 0x63, 0x33, 0x18, 0x0C, 0x66, 0x63, 0x00},  // '%'
    {0x1C, 0x36, 0x1C, 0x6E, 0x3B, 0x33, 0x6E, 0x00},  // '&'
    {0x06, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},  // '\''
    {0x18, 0x0C, 0x06, 0x06, 0x06, 0x0C, 0x18, 0x00},  // '('
    {0x06, 0x0C, 0x18, 0x18, 0x18, 0x0C, 0x06, 0x00},  // ')'
    {0x00, 0x66, 0x3C, 0xFF, 0x3C, 0x66, 0x00, 0x00},  // '*'
    {0x00, 0x0C, 0x0C, 0x3F, 0x0C, 0x0C, 0x00, 0x00},  // '+'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x06},  // ','
    {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00},  // '-'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00},  // '.'
    {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00},  // '/'
    {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00},  // '0'
    {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00},  // '1'
    {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00},  // '2'
    {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00},  // '3'
    {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00},  // '4'
    {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00},  // '5'
    {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00},  // '6'
    {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00},  // '7'
    {0x1E, 0x33, 0x33, 0x1E, 0x33, 0x33, 0x1E, 0x00},  // '8'
    {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00},  // '9'
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x00},  // ':'
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x06},  // ';'
    {0x18, 0x0C, 0x06, 0x03, 0x06, 0x0C, 0x18, 0x00},  // '<'
    {0x00, 0x00, 0x3F, 0x00, 0x00, 0x3F, 0x00, 0x00},  // '='
    {0x06, 0x0C, 0x18, 0x30, 0x18, 0x0C, 0x06, 0x00},  // '>'
    {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00},  // '?'
    {0x3E, 0x63, 0x7B, 0x7B, 0x7B, 0x03, 0x1E, 0x00},  // '@'
    {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00},  // 'A'
    {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00},  // 'B'
    {0x3C, 0x66, 0x03, 0x03, 0x03, 0x66, 0x3C, 0x00},  // 'C'
    {0x1F, 0x36, 0x66, 0x66, 0x66, 0x36, 0x1F, 0x00},  // 'D'
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x46, 0x7F, 0x00},  // 'E'
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x06, 0x0F, 0x00},  // 'F'
    {0x3C, 0x66, 0x03, 0x03, 0x73, 0x66, 0x7C, 0x00},  // 'G'
    {0x33, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x33, 0x00},  // 'H'
    {0x1E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},  // 'I'
    {0x78, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E, 0x00},  // 'J'
    {0x67, 0x66, 0x36, 0x1E, 0x36, 0x66, 0x67, 0x00},  // 'K'
    {0x0F, 0x06, 0x06, 0x06, 0x46, 0x66, 0x7F, 0x00},  // 'L'
    {0x63, 0x77, 0x7F, 0x7F, 0x6B, 0x63, 0x63, 0x00},  // 'M'
    {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00},  // 'N'
    {0x1C, 0x36, 0x63, 0x63, 0x63, 0x36, 0x1C, 0x00},  // 'O'
    {0x3F, 0x66, 0x66, 0x3E, 0x06, 0x06, 0x0F, 0x00},  // 'P'
    {0x1E, 0x33, 0x33, 0x33, 0x3B, 0x1E, 0x38, 0x00},  // 'Q'
    {0x3F, 0x66, 0x66, 0x3E, 0x36, 0x66, 0x67, 0x00},  // 'R'
    {0x1E, 0x33, 0x07, 0x0E, 0x38, 0x33, 0x1E, 0x00},  // 'S'
    {0x3F, 0x2D, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},  // 'T'
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x3F, 0x00},  // 'U'
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00},  // 'V'
    {0x63, 0x63, 0x63, 0x6B, 0x7F, 0x77, 0x63, 0x00},  // 'W'
    {0x63, 0x63, 0x36, 0x1C, 0x1C, 0x36, 0x63, 0x00},  // 'X'
    {0x33, 0x33, 0x33, 0x1E, 0x0C, 0x0C, 0x1E, 0x00},  // 'Y'
    {0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00},  // 'Z'
};

constexpr uint32_t kFooter = 0xFF171B25;  // also the inside of the circle icon
constexpr uint32_t kGold = 0xFFFFD24D;
constexpr uint32_t kLabel = 0xFFE2E5EB;
constexpr int kThumbW = SAVESTATE_THUMB_W, kThumbH = SAVESTATE_THUMB_H;

// A picture being drawn; every write is clipped to it, on all four sides.
struct Canvas {
    // Borrowed, not owned: the buffer must hold w * h pixels with no padding between rows, since
    // put computes the index as y * w + x.
    uint32_t* px;
    int w, h;
    // Overwrites the pixel, alpha included, without blending. Translucency takes effect later,
    // when a presenter lays the finished picture over the game.
    void put(int x, int y, uint32_t c) const
    {
        if (x >= 0 && y >= 0 && x < w && y < h) px[(size_t)y * w + x] = c;
    }
    // Goes through put for each pixel, so a rectangle that is partly or wholly outside the picture
    // writes just its visible part. A zero or negative width or height draws nothing.
    void fill(int x, int y, int fw, int fh, uint32_t c) const
    {
        for (int j = 0; j < fh; ++j)
            for (int i = 0; i < fw; ++i) put(x + i, y + j, c);
    }
};

const uint8_t* glyph(unsigned char ch)
{
    // Folding has to come before the range test: 'a'..'z' are codes 97..122, above the table's
    // last code 90, and would otherwise turn into '?'.
    if (ch >= 'a' && ch <= 'z') ch = (unsigned char)(ch - 'a' + 'A');
    // This test keeps the index below within 0..58. Control characters land here too, so a newline
    // shows as '?', and a multi-byte UTF-8 character gives one '?' per byte.
    if (ch < 32 || ch > 90) ch = '?';
    return FONT8[ch - 32];
}

// Paints just the set bits of each glyph, so whatever was drawn before shows through between the
// strokes; backgrounds must be filled first. There is no wrapping: "SAVE STATES" at scale 2 takes
// 11 * 16 = 176 pixels on one line.
void draw_text(const Canvas& c, int x, int y, const char* text, uint32_t colour, int scale = 1)
{
    for (const char* p = text; *p; ++p, x += 8 * scale) {
        const uint8_t* g = glyph((unsigned char)*p);
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col)
                if (g[row] >> col & 1) c.fill(x + col * scale, y + row * scale, scale, scale, colour);
    }
}

// The one-pixel border lies inside the w x h area, so a box of the same size can be filled first
// and then outlined without growing.
void stroke_rect(const Canvas& c, int x, int y, int w, int h, uint32_t colour)
{
    c.fill(x, y, w, 1, colour);
    c.fill(x, y + h - 1, w, 1, colour);
    c.fill(x, y, 1, h, colour);
    c.fill(x + w - 1, y, 1, h, colour);
}

// A pad icon in the 24 pixels left of a label at (x + 24, y).
void draw_psx_button(const Canvas& c, int x, int y, char which)
{
    // The centre sits 10 pixels right of x and close to the middle of the 8-pixel text row. The
    // widest icon, the ring, spans x + 2 to x + 18 and so stays clear of the label at x + 24.
    const int cx = x + 10, cy = y + 3;
    switch (which) {
    case 'd':  // direction pad: a plus of two 5-pixel bars
        c.fill(cx - 7, cy - 2, 15, 5, 0xFFD7DCE6);
        c.fill(cx - 2, cy - 7, 5, 15, 0xFFD7DCE6);
        break;
    case 'x':  // cross: two diagonal strokes, 2 pixels wide, 11 long
        // The second stroke starts at cx + 4, not cx + 5, because each step is 2 pixels wide. The
        // top row then covers -5, -4 and +4, +5 around cx, and each later row is mirrored in the
        // same way.
        for (int i = 0; i < 11; ++i) {
            c.fill(cx - 5 + i, cy - 5 + i, 2, 1, 0xFF5FA8FF);
            c.fill(cx + 4 - i, cy - 5 + i, 2, 1, 0xFF5FA8FF);
        }
        break;
    case 's':  // square outline, 2 pixels thick
        // Two nested one-pixel outlines make the thickness: the outer one spans cx - 6 to cx + 6,
        // the inner one cx - 5 to cx + 5.
        stroke_rect(c, cx - 6, cy - 6, 13, 13, 0xFFFF7EB6);
        stroke_rect(c, cx - 5, cy - 5, 11, 11, 0xFFFF7EB6);
        break;
    case 'o':  // ring: outer radius 8, hollow in the footer colour
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx) {
                // Squared distances avoid a square root: up to 64 is inside radius 8, up to 25
                // inside radius 5. The inner disc is painted rather than left open, so it covers
                // whatever was beneath it.
                const int r2 = dx * dx + dy * dy;
                if (r2 <= 64) c.put(cx + dx, cy + dy, r2 <= 25 ? kFooter : 0xFFFF6B6B);
            }
        break;
    default: break;
    }
}

// Nearest sampling of a 128 x 96 thumbnail into w x h pixels at (x, y).
void draw_thumb(const Canvas& c, int x, int y, int w, int h, const uint32_t* thumb, uint32_t alpha_or)
{
    // Integer division keeps the source index in range. At 136 x 102 the last column reads 135 *
    // 128 / 136 = 127 and the last row 101 * 96 / 102 = 95. alpha_or is merged into each pixel:
    // 0xFF000000 forces it opaque, 0 keeps the thumbnail's own alpha.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) c.put(x + i, y + j, thumb[(j * kThumbH / h) * kThumbW + i * kThumbW / w] | alpha_or);
}

// Returns a string by value because the label may point into the local buffer b. A null or empty
// label gives the fallback.
std::string key_label(int action, const char* fallback)
{
    char b[64];
    const char* l = host_keymap_label(action, b, sizeof b);
    return l && *l ? l : fallback;
}

// --- Slot menu ---
int s_open = 0;
// Zero-based and kept within 0..SAVESTATE_SLOTS - 1 by psx_savestate_menu_set_state; the picture
// shows it plus one.
int s_selected = 0;
// Cleared when the open state or the selection changes or the slots are reported changed, and set
// at the end of draw_menu. It starts at 0, so the first opening draws.
uint8_t s_dirty = 0;  // 1 while the picture is up to date
uint32_t s_panel[OSD_MENU_W * OSD_MENU_H];
uint8_t s_have_thumb[SAVESTATE_SLOTS];
uint32_t s_thumbs[SAVESTATE_SLOTS][kThumbW * kThumbH];

// Repaints the whole panel from the background up, so nothing of the previous picture has to be
// erased. It reads the slot files, which is why it runs on a state change and not per frame.
void draw_menu()
{
    const Canvas c{s_panel, OSD_MENU_W, OSD_MENU_H};
    c.fill(0, 0, OSD_MENU_W, OSD_MENU_H, 0xFF0F1118);
    c.fill(0, 0, OSD_MENU_W, 46, kFooter);
    draw_text(c, 24, 14, "SAVE STATES", kGold, 2);
    char text[96];
    std::snprintf(text, sizeof text, "%s MENU", key_label(HOST_KEY_SAVESTATE_MENU, "F7").c_str());
    draw_text(c, 432, 18, text, 0xFFB8BDC8);
    // Picks the first of three visible rows so that the selection sits in the middle except at the
    // ends. Selection 0 gives rows 0..2, 5 gives 4..6 and 11 gives 9..11. The 10 is tied to the
    // slot count: first + 2 indexes the per-slot arrays and must stay below SAVESTATE_SLOTS.
    const int first = (s_selected < 1 ? 1 : s_selected > 10 ? 10 : s_selected) - 1;
    std::snprintf(text, sizeof text, "%02d-%02d / %02d", first + 1, first + 3, SAVESTATE_SLOTS);
    draw_text(c, 24, 42, text, 0xFF7F8796);

    // All slots are read, not just the three shown, so the cost of a redraw follows the slot
    // count.
    for (int slot = 0; slot < SAVESTATE_SLOTS; ++slot)
        s_have_thumb[slot] = (uint8_t)savestate_read_thumb(slot, s_thumbs[slot], kThumbW, kThumbH);
    for (int k = 0; k < 3; ++k) {
        // Row tops are 58, 172 and 286. With a height of 108 that leaves 6 pixels between rows,
        // and the last one ends at 394, above the footer at 410.
        const int slot = first + k, top = 58 + 114 * k;
        const bool sel = slot == s_selected;
        c.fill(28, top, 584, 108, sel ? 0xFF2B2830 : 0xFF191D27);
        stroke_rect(c, 28, top, 584, 108, sel ? kGold : 0xFF303746);
        std::snprintf(text, sizeof text, "SLOT %02d", slot + 1);
        draw_text(c, 46, 76 + 114 * k, text, sel ? kGold : 0xFFE2E5EB);
        if (s_have_thumb[slot]) {
            // 136 x 102 keeps the 4:3 shape of the 128 x 96 source. Alpha is forced to full
            // because the panel is blended over the game, which could otherwise show through the
            // thumbnail.
            draw_thumb(c, 146, 61 + 114 * k, 136, 102, s_thumbs[slot], 0xFF000000u);
        } else {
            c.fill(146, 61 + 114 * k, 136, 102, 0xFF242A35);
            stroke_rect(c, 146, 61 + 114 * k, 136, 102, 0xFF3A4352);
            draw_text(c, 197, 104 + 114 * k, "NEW", 0xFF707887);
        }
        int64_t mtime = 0;
        // The default text stays unless both the slot's time and its conversion to local time
        // succeed.
        std::snprintf(text, sizeof text, "NEW SLOT");
        if (savestate_slot_mtime(slot, &mtime)) {
            const time_t t = (time_t)mtime;
            struct tm tm;
            if (localtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
        }
        draw_text(c, 306, 100 + 114 * k, text, sel ? 0xFFFFFFFF : 0xFFB2B8C2);
        if (sel) draw_text(c, 524, 140 + 114 * k, "SELECT", kGold);
    }

    c.fill(0, 410, OSD_MENU_W, 70, kFooter);
    static const struct {
        int x;
        char icon;
        const char* label;
    } kPad[] = {{32, 'd', "SLOT"}, {132, 'x', "LOAD"}, {230, 's', "SAVE"}, {328, 'o', "BACK"}};
    for (const auto& p : kPad) {
        draw_psx_button(c, p.x, 428, p.icon);
        draw_text(c, p.x + 24, 428, p.label, kLabel);
    }
    draw_text(c, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", 0xFFB8BDC8);
    s_dirty = 1;
}

// --- Rewind strip ---
uint32_t s_strip[OSD_STRIP_W * OSD_STRIP_H];

// The picture of one entry with its frame: `inset` pixels of frame around w x h.
void draw_entry(const Canvas& c, int x, int y, int w, int h, int inset, uint32_t frame, const uint32_t* thumb)
{
    // The top and bottom bars include the corners; the side bars below span just the picture's
    // height.
    c.fill(x - inset, y - inset, w + 2 * inset, inset, frame);
    c.fill(x - inset, y + h, w + 2 * inset, inset, frame);
    c.fill(x - inset, y, inset, h, frame);
    c.fill(x + w, y, inset, h, frame);
    // Without a thumbnail the inside keeps the strip's background and just the frame is seen.
    if (thumb) draw_thumb(c, x, y, w, h, thumb, 0);
}

// --- SDL textures ---
OsdSdlTexture s_sdl_rw{};   // the rewind strip's
OsdSdlTexture s_sdl_ssm{};  // the slot menu's
SDL_Renderer* s_sdl_ren = nullptr;

int s_volume = 100;
// Owns the characters that host_osd_last_notice hands out.
std::string s_last_notice;
uint32_t s_last_notice_ms = 0;

// Common exit of the image getters: a null px reports size 0 x 0 and returns 0. Each out pointer
// may be null. The caller gets a pointer to the module's own buffer, whose contents change at the
// next redraw.
int answer(const uint32_t* px, int w, int h, const uint32_t** pixels, int* width, int* height)
{
    if (pixels) *pixels = px;
    if (width) *width = px ? w : 0;
    if (height) *height = px ? h : 0;
    return px ? 1 : 0;
}

}  // namespace

extern "C" {

void osd_draw_text(uint32_t* pixels, int width, int height, int x, int y, const char* text, uint32_t colour, int scale)
{
    if (pixels && text) draw_text(Canvas{pixels, width, height}, x, y, text, colour, scale);
}

void osd_draw_rewind_strip(uint32_t* pixels, const OsdStripView* v)
{
    const Canvas c{pixels, OSD_STRIP_W, OSD_STRIP_H};
    // Alpha 0xE0 (224 of 255) lets a little of the game show through the strip's background.
    c.fill(0, 0, OSD_STRIP_W, OSD_STRIP_H, 0xE0101218);
    draw_text(c, 12, 8, "REWIND", kGold);
    char text[96];
    // An empty history must not reach tick_at, since there is no selected entry to ask about. The
    // selection is zero-based, so 4 of 10 entries reads "5 / 10".
    if (v->count) {
        std::snprintf(text, sizeof text, "%d / %u   F%u", v->selection + 1, v->count,
                      v->tick_at((uint32_t)v->selection));
        draw_text(c, 120, 8, text, 0xFFE8E8E8);
    } else {
        draw_text(c, 120, 8, "NO SNAPSHOTS YET", 0xFF888888);
    }
    static const struct {
        int x;
        char icon;
        const char* label;
    } kPad[] = {{12, 'd', "SEEK"}, {116, 'x', "LOAD"}, {216, 'o', "CLOSE"}};
    for (const auto& p : kPad) {
        draw_psx_button(c, p.x, 159, p.icon);
        draw_text(c, p.x + 24, 159, p.label, kLabel);
    }
    std::snprintf(text, sizeof text, "%s MENU", key_label(HOST_KEY_REWIND, "F8").c_str());
    draw_text(c, 512, 159, text, 0xFFAAAAAA);

    for (uint32_t i = 0; i < v->count; ++i) {
        const int d = (int)i - v->selection;
        // The selected picture is 120 wide at 260..379, centred on column 320. Neighbours are 96
        // wide and 106 apart; those to the right shift by 24 more, the extra width of the selected
        // one. The next entry starts at 390 and the previous one at 154, which leaves 6 clear
        // pixels between the frames on both sides.
        const int x = 260 + 106 * d + (d > 0 ? 24 : 0);
        const bool sel = d == 0;
        const int w = sel ? 120 : 96, inset = sel ? 3 : 1;
        // Entries far left of the selection start at a negative column: they
        // are clipped at column 0 like at 640, never wrapped into the row above.
        if (x > 638 || x + w + inset <= 0) continue;
        // Reached for at most seven entries, the selection and three on each side: offset 3 starts
        // at column 602 and offset -3 at -58, while the fourth on either side is skipped. thumb_at
        // is therefore not called for the rest, however long the history.
        draw_entry(c, x, sel ? 20 : 28, w, sel ? 90 : 72, inset, sel ? kGold : 0xFF3A3A3A, v->thumb_at(i));
    }
}

// --- Slot menu ---

void psx_savestate_menu_set_state(int open, int slot)
{
    // Reduced to 0 or 1 so that the comparison below does not take another non-zero value for a
    // change.
    open = open ? 1 : 0;
    slot = slot < 0 ? 0 : slot > SAVESTATE_SLOTS - 1 ? SAVESTATE_SLOTS - 1 : slot;
    // Repeating the same state keeps the picture. Opening counts as a change, so a reopened menu
    // reads the slots again and picks up files written while it was closed.
    if (open != s_open || slot != s_selected) s_dirty = 0;
    s_open = open;
    s_selected = slot;
}

// Needed when a slot's file changes while the menu stays on the same selection, which
// psx_savestate_menu_set_state would not notice. The redraw itself waits for the next request for
// the image.
void psx_savestate_menu_note_slots_changed(void) { s_dirty = 0; }

int psx_savestate_menu_needs_present(void) { return s_open; }

int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    // Returning first keeps a closed menu from reading the slot files, even when its picture is
    // stale.
    if (!s_open) return answer(nullptr, 0, 0, pixels, width, height);
    if (!s_dirty) draw_menu();
    return answer(s_panel, OSD_MENU_W, OSD_MENU_H, pixels, width, height);
}

// --- Rewind strip ---

int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    // Written as a negated "greater than" so that a NaN slide also counts as closed.
    if (!(psx_rewind_slide() > 0.01f)) return answer(nullptr, 0, 0, pixels, width, height);
    // The rewind module holds this flag, which is set again once the strip has been drawn. The
    // slide position is not part of the picture; host_osd_draw_sdl applies it when placing the
    // strip.
    if (!psx_rewind_panel_current()) {
        const OsdStripView v{psx_rewind_count(), psx_rewind_selection(), psx_rewind_tick_at, psx_rewind_thumb_at};
        osd_draw_rewind_strip(s_strip, &v);
        psx_rewind_set_panel_current(1);
    }
    return answer(s_strip, OSD_STRIP_W, OSD_STRIP_H, pixels, width, height);
}

// --- Host overlay ---

int host_osd_needs_present(void) { return psx_rewind_needs_present() || s_open ? 1 : 0; }
int host_osd_image(const uint32_t** pixels, int* width, int* height)
{
    return answer(nullptr, 0, 0, pixels, width, height);
}
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height)
{
    return answer(nullptr, 0, 0, pixels, width, height);
}
void host_osd_show_volume(void) {}
void host_osd_present_done(void) {}

// Notices are not drawn; the last one is kept for diagnostics.
void host_osd_push(const char* text, uint32_t ms)
{
    // The text is copied, so the caller's buffer may go away afterwards. The next push can
    // invalidate a pointer obtained earlier from host_osd_last_notice.
    s_last_notice = text ? text : "";
    s_last_notice_ms = ms;
}
void host_osd_set_status(const char*) {}
const char* host_osd_last_notice(uint32_t* ms)
{
    if (ms) *ms = s_last_notice_ms;
    return s_last_notice.c_str();
}

int host_volume_get(void) { return s_volume; }
void host_volume_set(int v) { s_volume = v < 0 ? 0 : v > 100 ? 100 : v; }
int host_volume_adjust(int delta)
{
    // Added in 64 bits so that an extreme delta cannot overflow int before the clamp.
    const int64_t v = (int64_t)s_volume + delta;
    s_volume = v < 0 ? 0 : v > 100 ? 100 : (int)v;
    return s_volume;
}

int sdl_blit_argb(SDL_Renderer* renderer, OsdSdlTexture* cache, const uint32_t* pixels, int width, int height, int y,
                  int dest_w, int dest_h)
{
    if (!renderer || !cache || !pixels || width <= 0 || height <= 0) return 0;
    // A texture belongs to the renderer that created it, so a change of renderer calls for a new
    // one just as a change of size does.
    if (!cache->texture || cache->width != width || cache->height != height || cache->renderer != renderer) {
        if (cache->texture) SDL_DestroyTexture(cache->texture);
        *cache = OsdSdlTexture{sdl3::CreateStreamingTextureArgb(renderer, width, height), width, height, renderer};
        // The cache now holds a null texture, so the next call tries to create it again.
        if (!cache->texture) return 0;
    }
    void* dst = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(cache->texture, nullptr, &dst, &pitch) != 0) return 0;
    // Copied row by row because the texture's pitch may be larger than width * 4 bytes. The whole
    // image is written each time, as a locked streaming texture does not promise to hold its old
    // contents.
    for (int row = 0; row < height; ++row)
        std::memcpy((uint8_t*)dst + (size_t)row * pitch, pixels + (size_t)row * width, (size_t)width * 4);
    SDL_UnlockTexture(cache->texture);
    const SDL_FRect to{0.0f, (float)y, (float)(dest_w > 0 ? dest_w : width), (float)(dest_h > 0 ? dest_h : height)};
    return sdl3::RenderTexture(renderer, cache->texture, nullptr, &to) ? 1 : 0;
}

void host_osd_draw_sdl(SDL_Renderer* renderer)
{
    s_sdl_ren = renderer;
    if (!renderer) return;
    int w = 0, h = 0;
    // The logical size is preferred because drawing coordinates are in that space when one is set.
    // Otherwise the output size is used, and 640 x 480 if that is unusable too.
    if (!sdl3::GetRenderLogicalPresentation(renderer, &w, &h) || w <= 0 || h <= 0)
        sdl3::GetCurrentRenderOutputSize(renderer, &w, &h);
    if (w <= 0) w = 640;
    if (h <= 0) h = 480;
    const uint32_t* px = nullptr;
    int iw = 0, ih = 0;
    if (psx_rewind_overlay_image(&px, &iw, &ih)) {
        // Scales the strip with the frame height: 480 gives 176 and 960 gives 352. Where the
        // result would be under 8 pixels (3840 = 8 * 480), that is for heights up to 21, the
        // unscaled 176 is used.
        const int dh = (int64_t)h * OSD_STRIP_H < 3840 ? OSD_STRIP_H : (int)((int64_t)OSD_STRIP_H * h / 480);
        // Slides up from the bottom edge: at height 480 a slide of 0.5 puts the top at 392 and 1.0
        // puts it at 304. The part not yet risen falls below the frame.
        const int y = h - (int)((float)dh * psx_rewind_slide() + 0.5f);
        sdl_blit_argb(renderer, &s_sdl_rw, px, iw, ih, y, w, dh);
    }
    // Drawn after the strip and stretched over the whole frame, so an open menu lies on top.
    if (psx_savestate_menu_overlay_image(&px, &iw, &ih)) sdl_blit_argb(renderer, &s_sdl_ssm, px, iw, ih, 0, w, h);
}

// Has to run while the renderer still exists: SDL_DestroyRenderer frees the renderer's textures,
// and the cached pointers would then dangle. The emptied caches make the next blit create new
// textures.
void osd_forget_sdl_textures(void)
{
    for (OsdSdlTexture* t : {&s_sdl_rw, &s_sdl_ssm}) {
        if (t->texture) SDL_DestroyTexture(t->texture);
        *t = OsdSdlTexture{};
    }
    s_sdl_ren = nullptr;
}

}  // extern "C"
