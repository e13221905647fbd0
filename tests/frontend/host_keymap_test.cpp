/*
 * Checks how key bindings are read from an ini file and then looked up. Text goes into a temporary
 * config.ini, loading it replaces the process-wide table, and the tests query that table by key
 * event, by held-key state and by display label. Since the table is shared, each test loads its
 * own bindings first; a null path gives the defaults.
 */
#include "frontend/host_keymap.h"

#include "tests/kit/paths.h"

#include <SDL.h>

#include <string>

#include <gtest/gtest.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// SDL's modifier bits written out as numbers, left and right separately, since a binding has to
// accept either side.
constexpr uint32_t kLShift = 0x0001, kRShift = 0x0002, kLCtrl = 0x0040, kRAlt = 0x0200, kNum = 0x1000;

// Loads the text as config.ini and returns what the loader wrote to stderr, so a test can compare
// its warnings exactly.
std::string load(const qtest::TempDir& dir, const std::string& text)
{
    qtest::write_file(dir.file("config.ini"), text);
    CaptureStderr();
    host_keymap_load(dir.file("config.ini").c_str());
    return GetCapturedStderr();
}

std::string label(int action)
{
    char buf[32];
    return host_keymap_label(action, buf, sizeof buf);
}

// Laid out like SDL's keyboard state, one byte per scancode with 512 in all, and zeroed so that no
// key is held at first.
struct Keys {
    uint8_t k[512] = {};
};

}  // namespace

// Modifiers must match exactly: Return without Alt does nothing, and Ctrl+Shift+F is not Ctrl+F.
// Either side's key will do, and Num Lock does not count, so F with it on still matches the plain
// F binding.
TEST(HostKeymap, Defaults)
{
    host_keymap_load(nullptr);
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, kRAlt));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_FULLSCREEN, 'f', SDL_SCANCODE_F, kLCtrl));
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, 0));
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_FULLSCREEN, 'f', SDL_SCANCODE_F, kLCtrl | kLShift));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_DISPLAY_PERF, 'f', SDL_SCANCODE_F, kNum));  // other bits ignored
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_VOLUME_UP, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_VOLUME_DOWN, SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_REWIND, SDLK_F8, SDL_SCANCODE_F8, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_SAVESTATE_MENU, SDLK_F7, SDL_SCANCODE_F7, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_SCANLINES, SDLK_F6, SDL_SCANCODE_F6, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_TURBO_TOGGLE, SDLK_F9, SDL_SCANCODE_F9, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_CAPTURE_MARK, 'm', SDL_SCANCODE_M, kLCtrl));
    // By scancode alone (another layout's keycode), and not for scancode 0.
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_TURBO, 0x1234, SDL_SCANCODE_TAB, 0));
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_TURBO, 0x1234, 0, 0));
    EXPECT_TRUE(host_keymap_match(HOST_KEY_TURBO, SDLK_TAB, 0));
    // 10 and -1 name no action; both must be refused rather than used as an index into the table.
    EXPECT_FALSE(host_keymap_match_event(10, SDLK_TAB, SDL_SCANCODE_TAB, 0));
    EXPECT_FALSE(host_keymap_match_event(-1, SDLK_TAB, SDL_SCANCODE_TAB, 0));

    Keys held;
    held.k[SDL_SCANCODE_TAB] = 1;
    // The held-key query applies the same exact modifier rule, so Tab with Ctrl down is not turbo.
    // A null key array counts as nothing held.
    EXPECT_TRUE(host_keymap_down(HOST_KEY_TURBO, held.k, 0));
    EXPECT_FALSE(host_keymap_down(HOST_KEY_TURBO, held.k, kLCtrl));
    EXPECT_FALSE(host_keymap_down(HOST_KEY_TURBO, nullptr, 0));
    EXPECT_FALSE(host_keymap_down(10, held.k, 0));

    EXPECT_EQ(label(HOST_KEY_SAVESTATE_MENU), "F7");
    EXPECT_EQ(label(HOST_KEY_FULLSCREEN), "ALT+RETURN");
    EXPECT_EQ(label(HOST_KEY_CAPTURE_MARK), "CTRL+M");
    EXPECT_EQ(label(HOST_KEY_VOLUME_UP), "KEYPAD +");  // only one-character names become words
}

// Each line of the file exercises one parsing rule. Section and action names are matched without
// regard to case, and spaces before a section header are allowed.
TEST(HostKeymap, FileBindings)
{
    qtest::TempDir dir;
    const std::string err = load(dir,
                                 "Turbo = F1\n"  // before any section: no effect
                                 "[Other]\n"
                                 "Rewind = F2\n"
                                 "  [keymap]\n"
                                 "  ; a comment\n"
                                 "fullscreen = None\n"
                                 "Rewind = F5, F8\n"
                                 "turbo = shift+tab\n"
                                 "SaveStateMenu = F1, F2, F3, F4, F5\n"
                                 "Scanlines = Bogus\n"
                                 "VolumeUp = Ctrl+Alt+Shift+Up\n"
                                 "CaptureMark = ,\n"
                                 "TurboToggle = ,\n"
                                 "TurboToggle = F10\n"
                                 "DisplayPerf = (unbound), -\n"
                                 "[KeyMapExtra]\n"
                                 "VolumeDown = F12\n");
    // Only the unknown name is reported. None, (unbound) and empty list entries pass silently.
    EXPECT_EQ(err, "host_keymap: unknown key 'Bogus'\n");
    // None leaves the action without keys and without its defaults.
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, kRAlt));
    EXPECT_EQ(label(HOST_KEY_FULLSCREEN), "");
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_REWIND, SDLK_F5, SDL_SCANCODE_F5, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_REWIND, SDLK_F8, SDL_SCANCODE_F8, 0));
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_REWIND, SDLK_F2, SDL_SCANCODE_F2, 0));
    // An action with several bindings shows only its first one.
    EXPECT_EQ(label(HOST_KEY_REWIND), "F5");
    Keys tab;
    tab.k[SDL_SCANCODE_TAB] = 1;
    // A binding that says shift accepts the left or the right key, but needs one of them and
    // tolerates no extra Ctrl.
    EXPECT_TRUE(host_keymap_down(HOST_KEY_TURBO, tab.k, kLShift));
    EXPECT_TRUE(host_keymap_down(HOST_KEY_TURBO, tab.k, kRShift));
    EXPECT_FALSE(host_keymap_down(HOST_KEY_TURBO, tab.k, 0));
    EXPECT_FALSE(host_keymap_down(HOST_KEY_TURBO, tab.k, kLShift | kLCtrl));
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_TURBO, SDLK_F1, SDL_SCANCODE_F1, 0));
    EXPECT_EQ(label(HOST_KEY_TURBO), "SHIFT+TAB");
    // Four bindings at most.
    for (int sc : {SDL_SCANCODE_F1, SDL_SCANCODE_F2, SDL_SCANCODE_F3, SDL_SCANCODE_F4})
        EXPECT_TRUE(host_keymap_match_event(HOST_KEY_SAVESTATE_MENU, 0, sc, 0)) << sc;
    // F5 is the fifth entry in the list and is dropped, while the first four stay in force.
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_SAVESTATE_MENU, SDLK_F5, SDL_SCANCODE_F5, 0));
    // An unknown name alone leaves the action unbound.
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_SCANLINES, SDLK_F6, SDL_SCANCODE_F6, 0));
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_VOLUME_UP, SDLK_UP, SDL_SCANCODE_UP, kLCtrl | kRAlt | kLShift));
    EXPECT_EQ(label(HOST_KEY_VOLUME_UP), "CTRL+ALT+SHIFT+UP");
    // A list holding only a comma has no keys, but it still replaces the default, so Ctrl+M is no
    // longer bound.
    EXPECT_FALSE(host_keymap_match_event(HOST_KEY_CAPTURE_MARK, 'm', SDL_SCANCODE_M, kLCtrl));
    // A later line replaces an earlier one.
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_TURBO_TOGGLE, SDLK_F10, SDL_SCANCODE_F10, 0));
    // The (unbound) entry is skipped and the entry after it still counts; a lone minus sign is a
    // key name here.
    EXPECT_EQ(label(HOST_KEY_DISPLAY_PERF), "MINUS");
    // Other sections do not count.
    EXPECT_TRUE(host_keymap_match_event(HOST_KEY_VOLUME_DOWN, SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0));
}

// Punctuation keys are shown as words, so a label made of one bare symbol does not appear.
TEST(HostKeymap, LabelWordsAndLimits)
{
    qtest::TempDir dir;
    load(dir, "[KeyMap]\nRewind = [\nTurbo = '\nScanlines = /\nCaptureMark = F11\n");
    EXPECT_EQ(label(HOST_KEY_REWIND), "LBRK");
    EXPECT_EQ(label(HOST_KEY_TURBO), "APOS");
    EXPECT_EQ(label(HOST_KEY_SCANLINES), "SLASH");
    char tiny[3];
    // Three bytes hold two characters and the terminator, so "F11" is cut to "F1" instead of
    // overrunning the buffer.
    EXPECT_STREQ(host_keymap_label(HOST_KEY_CAPTURE_MARK, tiny, sizeof tiny), "F1");
    // With no buffer or no such action the result is an empty string, not null, so callers can
    // print it directly.
    EXPECT_STREQ(host_keymap_label(HOST_KEY_CAPTURE_MARK, nullptr, 0), "");
    EXPECT_STREQ(host_keymap_label(10, tiny, sizeof tiny), "");
    // Actions 5 and 6 fall back to their default names without bindings.
    load(dir, "");
    EXPECT_EQ(label(HOST_KEY_VOLUME_DOWN), "KEYPAD -");
    // Characters outside the label set are shown as '?'.
    load(dir, "[KeyMap]\nTurbo = Keypad {\n");
    // The brace is part of SDL's name for this key, but only that character is replaced; the rest
    // of the label is kept.
    EXPECT_EQ(label(HOST_KEY_TURBO), "KEYPAD ?");
    // Ignores case but compares the whole length, so a mere prefix does not match, and a null
    // argument is unequal.
    EXPECT_TRUE(ieq("KeyMap", "keymap"));
    EXPECT_FALSE(ieq("KeyMap", "keymaps"));
    EXPECT_FALSE(ieq("KeyMap", nullptr));
}
