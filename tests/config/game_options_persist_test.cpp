#include "config/game_options_persist.h"

#include "runtime/memory.h"
#include "tests/kit/paths.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Option {
    std::string name;
    uint32_t addr;
    uint8_t size;
    int32_t min = INT32_MIN;
    int32_t max = INT32_MAX;
};

void arm(const std::string& path, const std::vector<Option>& opts)
{
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins, maxs;
    for (const Option& o : opts) {
        addrs.push_back(o.addr);
        sizes.push_back(o.size);
        names.push_back(o.name.c_str());
        mins.push_back(o.min);
        maxs.push_back(o.max);
    }
    game_options_configure(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                           (int)opts.size());
}

std::string debug_json()
{
    char buf[4096];
    const int n = game_options_debug_json(buf, sizeof buf);
    EXPECT_LT(n, (int)sizeof buf);
    return buf;
}

const char* const kHead = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";

} // namespace

TEST(GameOptionsPersist, LoadsValuesWithinRangeAndHandsThemToTheGame)
{
    qtest::TempDir tmp;
    const std::string file = tmp.file("SLUS_000.01.options");
    qtest::write_file(file,
                      "# comment\n\nvolume=0x0A\nspeed =3\nmode=9\nmode=2\nlang=\nunknown=5\nno equals sign\n"
                      "bright=-7 trailing\n");
    arm(file, {{"volume", 0x8001F000, 1, 0, 15},
               {"speed", 0x8001F001, 1},
               {"mode", 0x8001F002, 1, 0, 3},
               {"lang", 0x8001F004, 2, 0, 4},
               {"bright", 0x8001F008, 1, -8, 8}});
    // "speed " keeps its blank and matches nothing; mode=9 is out of range and counted.
    EXPECT_EQ(debug_json(),
              "{\"count\":5,\"have_file\":1,\"fopen\":1,\"matched\":4,\"rejected\":1,\"version_rejected\":0,"
              "\"format_version\":1,\"path\":\"" + file + "\",\"fields\":["
              "{\"name\":\"volume\",\"addr\":\"0x8001F000\",\"size\":1,\"min\":0,\"max\":15,\"loaded\":10,\"valid\":1,"
              "\"cur\":0},"
              "{\"name\":\"speed\",\"addr\":\"0x8001F001\",\"size\":1,\"min\":-2147483648,\"max\":2147483647,"
              "\"loaded\":0,\"valid\":0,\"cur\":0},"
              "{\"name\":\"mode\",\"addr\":\"0x8001F002\",\"size\":1,\"min\":0,\"max\":3,\"loaded\":2,\"valid\":1,"
              "\"cur\":0},"
              "{\"name\":\"lang\",\"addr\":\"0x8001F004\",\"size\":2,\"min\":0,\"max\":4,\"loaded\":0,\"valid\":1,"
              "\"cur\":0},"
              "{\"name\":\"bright\",\"addr\":\"0x8001F008\",\"size\":1,\"min\":-8,\"max\":8,\"loaded\":4294967289,"
              "\"valid\":1,\"cur\":0}]}");
    // The store hook: any segment alias of the address; options without a loaded value pass through.
    EXPECT_EQ(psx_game_option_store(0x0001F000, 1), 10u);
    EXPECT_EQ(psx_game_option_store(0xA001F002, 1), 2u);
    EXPECT_EQ(psx_game_option_store(0x8001F001, 7), 7u);
    EXPECT_EQ(psx_game_option_store(0x8001F00C, 7), 7u);
}

TEST(GameOptionsPersist, VersionRefusalAndTheFirstMatchingOption)
{
    qtest::TempDir tmp;
    const std::string file = tmp.file("game.options");
    qtest::write_file(file, "a=1\nformat_version=2\nb=2\n");
    arm(file, {{"a", 0x10, 1}, {"b", 0x14, 1}});
    const std::string json = debug_json();
    EXPECT_NE(json.find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,\"version_rejected\":1"),
              std::string::npos)
        << json;
    EXPECT_EQ(psx_game_option_store(0x10, 5), 5u);  // nothing read is used
    // The newer program's file is left as it was.
    game_options_save_now();
    EXPECT_EQ(qtest::read_file(file), "a=1\nformat_version=2\nb=2\n");

    qtest::write_file(file, "format_version=1\nb=2\n");
    arm(file, {{"a", 0x14, 1}, {"b", 0x14, 1}});
    // Only the first option at an address is consulted, even when a later one has a value.
    EXPECT_EQ(psx_game_option_store(0x14, 5), 5u);
}

TEST(GameOptionsPersist, ArmsAtMostThirtyTwoAndCutsLongNames)
{
    qtest::TempDir tmp;
    std::vector<Option> opts;
    for (int i = 0; i < 40; ++i) opts.push_back({"opt" + std::to_string(i), (uint32_t)(0x1000 + i), 1});
    opts[0].name = std::string(40, 'n');
    arm(tmp.file("x.options"), opts);
    const std::string json = debug_json();
    EXPECT_EQ(json.rfind("{\"count\":32,", 0), 0u);
    EXPECT_NE(json.find("\"name\":\"" + std::string(31, 'n') + "\""), std::string::npos);
    EXPECT_EQ(json.find("opt32"), std::string::npos);
    // Disarmed by a count of 0: nothing is saved.
    game_options_configure(tmp.file("x.options").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(debug_json().rfind("{\"count\":0,", 0), 0u);
}

TEST(GameOptionsPersist, APathTooLongToKeepDisarmsRatherThanUsingItsCutPrefix)
{
    qtest::TempDir tmp;
    fs::path dir = tmp.path();
    for (int i = 0; i < 4; ++i) dir /= std::string(200, (char)('a' + i));
    fs::create_directories(dir);
    const std::string file = (dir / (std::string(240, 'f') + ".options")).string();
    ASSERT_GT(file.size(), 1024u);
    const std::string cut = file.substr(0, 1023);
    qtest::write_file(cut, std::string(kHead) + "a=3\n");
    arm(file, {{"a", 0x8001F000, 1}});
    EXPECT_EQ(debug_json().rfind("{\"count\":0,", 0), 0u);
    EXPECT_EQ(psx_game_option_store(0x8001F000, 7), 7u);
    game_options_save_now();
    EXPECT_EQ(qtest::read_file(cut), std::string(kHead) + "a=3\n");
    EXPECT_FALSE(fs::exists(file));
}

TEST(GameOptionsPersist, DebugJsonIsCutWithinItsCapacity)
{
    qtest::TempDir tmp;
    arm(tmp.file("x.options"), {{"a", 1, 1}, {"b", 2, 1}});
    char full[1024];
    const int n = game_options_debug_json(full, sizeof full);
    char small[64];
    std::memset(small, 'x', sizeof small);
    // The head alone overflows: no entry is started after it, and the length says the text was cut.
    const int cut = game_options_debug_json(small, sizeof small);
    EXPECT_GE(cut, (int)sizeof small);
    EXPECT_LT(cut, n);
    EXPECT_EQ(std::string(small), std::string(full).substr(0, sizeof small - 1));
    // Names are JSON text even when they hold quotes.
    arm(tmp.file("x.options"), {{"say \"hi\"", 1, 1}});
    EXPECT_NE(debug_json().find("\"name\":\"say \\\"hi\\\"\""), std::string::npos);
}

TEST(GameOptionsPersist, NothingIsWrittenWhenNothingWasLoadedOrStored)
{
    qtest::TempDir tmp;
    const std::string file = tmp.file("game.options");
    arm(file, {{"a", 0x8001F000, 1}, {"b", 0x8001F002, 2}});
    game_options_save_now();
    EXPECT_FALSE(fs::exists(file));
}

TEST(GameOptionsPersist, ValuesTheGuestNeverStoredKeepTheirLoadedValue)
{
    // The run ends before the game sets its options: guest RAM still holds
    // zeros, and the file must not be overwritten with them.
    qtest::TempDir tmp;
    const std::string file = tmp.file("game.options");
    qtest::write_file(file, std::string(kHead) + "a=3\nb=4660\nc=0\n");
    arm(file, {{"a", 0x8001F000, 1}, {"b", 0x8001F002, 2}, {"c", 0x8001F004, 1}, {"d", 0x8001F005, 1}});
    game_options_save_now();
    EXPECT_EQ(qtest::read_file(file), std::string(kHead) + "a=3\nb=4660\nc=0\nd=0\n");
    // No temporary file is left beside it.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u);
}

namespace {

// Guest RAM with a blank BIOS image, so that values can be placed in it.
void boot_memory(const qtest::TempDir& tmp)
{
    const std::string bios = tmp.file("blank.bin");
    qtest::write_file(bios, std::string(524288, '\0'));
    memory_init(bios.c_str());
}

} // namespace

TEST(GameOptionsPersist, SavesTheGuestValuesLittleEndianWithZerosOnceAnyIsSet)
{
    qtest::TempDir tmp;
    boot_memory(tmp);
    const std::string file = tmp.file("game.options");
    arm(file, {{"a", 0x8001F000, 2}, {"b", 0x8001F002, 1}, {"c", 0x0001F003, 1}});
    psx_write_byte(0x8001F000, 0x34);
    psx_write_byte(0x8001F001, 0x12);
    game_options_save_now();
    EXPECT_EQ(qtest::read_file(file), std::string(kHead) + "a=4660\nb=0\nc=0\n");
}

TEST(GameOptionsPersist, WhatTheGuestStoredWinsOverTheLoadedValue)
{
    qtest::TempDir tmp;
    boot_memory(tmp);
    const std::string file = tmp.file("game.options");
    qtest::write_file(file, std::string(kHead) + "a=3\nb=4\nc=5\n");
    arm(file, {{"a", 0x8001F000, 1}, {"b", 0x8001F001, 1}, {"c", 0x8001F002, 1}});
    // a: the game's initialising store goes through the hook, which hands back
    //    the saved value; later the player sets it to 0 (a zero the guest stored);
    // b: set by a store the hook does not see; c: never touched.
    psx_write_byte(0x8001F000, psx_game_option_store(0x0001F000, 1));
    EXPECT_EQ(psx_read_byte(0x8001F000), 3u);
    psx_write_byte(0x8001F000, 0);
    psx_write_byte(0x8001F001, 9);
    game_options_save_now();
    EXPECT_EQ(qtest::read_file(file), std::string(kHead) + "a=0\nb=9\nc=5\n");
}

// A save of the options cut short by a kill leaves "<file>.tmp.<pid>"; arming
// the persistence removes it once that process has ended.
TEST(GameOptionsPersist, TemporaryOfAKilledSaveIsRemovedWhenArmed)
{
    qtest::TempDir tmp;
    const std::string file = tmp.file("SLUS_000.01.options");
    const std::string stale = file + ".tmp." + std::to_string(qtest::ended_process_pid());
    qtest::write_file(stale, "format_version=1\nvol");
    testing::internal::CaptureStdout();
    arm(file, {{"volume", 0x80010000u, 1}});
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(stale));
}
