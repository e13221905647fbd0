/*
 * Fills a scratch folder with a runnable copy of the program and starts it there. The constructor
 * places the executable and, if wanted, the BIOS image; write, disc and game add further input,
 * and run then launches the child with that folder as its working directory. Relative paths given
 * to a test run therefore refer to files made here.
 */
#include "tests/startup/launch_kit.h"

#include <filesystem>

#include "tests/kit/bios_fixture.h"
#include "tests/kit/disc_kit.h"

namespace fs = std::filesystem;

namespace qlaunch {

std::string fixture_rom() { return qfix::bios_fixture_rom_path(); }

Install::Install(bool bundled, const std::string& program)
{
    exe = qtest::install_program(program.empty() ? qtest::fixture_program_path() : program, dir.path());
    // Without a built ROM the folder is left without a BIOS and no error is raised, which is why
    // tests check for the ROM first.
    if (bundled && !fixture_rom().empty()) {
        fs::create_directories(path("bios"));
        fs::copy_file(fixture_rom(), path("bios/openbios.bin"));
    }
}

void Install::write(const std::string& rel, const std::string& bytes) const
{
    fs::create_directories(fs::path(path(rel)).parent_path());
    qtest::write_file(path(rel), bytes);
}

std::string Install::disc(const std::string& stem) const
{
    return qtest::disc::write_kit_disc(dir.path(), stem).cue;
}

void Install::game(const std::string& game_keys, const std::string& tables) const
{
    // game_keys must come before the [recompiler] header, or TOML would put them in that table.
    // The extra tables open their own headers, so they go last.
    write("game.toml", "[game]\nname = \"Kit Game\"\nid = \"SLUS-12345\"\nexe = \"main.exe\"\n"
                       "load_address = \"80010000\"\ntext_size = \"1000\"\n" +
                           game_keys + "[recompiler]\nseeds = \"seeds.txt\"\n" + tables);
}

qtest::RunResult Install::run(const std::vector<std::string>& args, std::vector<std::string> env) const
{
    std::vector<std::string> a;
    if (headless) a.push_back("--headless");
    a.insert(a.end(), args.begin(), args.end());
    for (const char* d : {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "SDL_VIDEODRIVER=offscreen"}) {
        const std::string name = std::string(d).substr(0, std::string(d).find('=') + 1);
        bool given = false;
        // A variable the caller has set, even to an empty value, keeps this default from being
        // added.
        for (const std::string& e : env) given = given || e.rfind(name, 0) == 0;
        if (!given) env.push_back(d);
    }
    return qtest::run_program(exe, a, env, dir.path());
}

bool in_order(const std::string& text, const std::vector<std::string>& needles)
{
    return qtest::in_order(text, needles);
}

}  // namespace qlaunch
