/*
 * Ties a disc image to the game through two things: its file stem, which keys the serial map and
 * the roster search, and the serial read from the image itself. A launch check looks up the
 * expected serial, has the image identified against it, then refuses, warns or passes. The
 * functions keep no state of their own and only read the shared serial map.
 */
#include "frontend/disc_select.h"

#include <cctype>

#include "cdrom/disc_identity.h"
#include "cdrom/disc_path.h"
#include "frontend/frontend_state.h"
#include "frontend/runtime_files.h"

namespace fs = std::filesystem;

std::string disc_stem_key(const fs::path& disc)
{
    std::string key = disc.stem().string();
    // The cast matters because toupper is undefined for negative char values, which non-ASCII
    // names can produce. "Game (Disc 1).cue" and "game (disc 1).bin" both give "GAME (DISC 1)".
    for (char& c : key) c = (char)std::toupper((unsigned char)c);
    return key;
}

// game_id applies only while the serial map is empty. Once it has entries, a disc missing from it
// yields an empty string, not game_id.
std::string expected_serial_for_disc(const fs::path& disc, const std::string& game_id)
{
    if (g_disc_serials.empty()) return game_id;
    const auto it = g_disc_serials.find(disc_stem_key(disc));
    return it == g_disc_serials.end() ? std::string() : it->second;
}

bool validate_disc_for_launch(const fs::path& disc, const std::string& game_id)
{
    const std::string expected = expected_serial_for_disc(disc, game_id);
    const QuarrinV4::DiscIdentity id = QuarrinV4::identify_disc(disc, expected, 0, false, false, nullptr);
    const bool serial_ok = expected.empty() || id.serial_matches;
    std::string msg = id.message;
    // Fills in a reason only when identification left none, so a more specific message is kept.
    if (id.opened && id.iso_found && !serial_ok && msg.empty()) {
        std::string upper = expected;
        for (char& c : upper) c = (char)std::toupper((unsigned char)c);
        msg = "The disc header is readable, but it does not contain the expected game ID " + upper +
              " in the early disc metadata.";
    }
    // Failure to open is the only refusal, so it is tested before the cases that merely warn.
    if (!id.opened) {
        const std::string text = msg + "\n\nSelected path:\n" + disc.string();
        launcher_warning("Disc Image Not Found", text.c_str());
        return false;
    }
    if (!id.iso_found || !serial_ok) {
        const std::string text = msg + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.";
        launcher_warning("Disc Image Warning", text.c_str());
    }
    return true;
}

fs::path normalize_disc_path_for_launch(const fs::path& disc)
{
    return QuarrinV4::resolve_disc_path(disc).mount_path;
}

// When two roster entries share a stem, the first one wins.
int roster_index_for_disc(const std::vector<fs::path>& roster, const fs::path& disc)
{
    if (disc.empty()) return -1;
    const std::string key = disc_stem_key(disc);
    for (size_t i = 0; i < roster.size(); ++i)
        if (disc_stem_key(roster[i]) == key) return (int)i;
    return -1;
}
