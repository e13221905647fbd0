// Capture files: the exact JSON of a synthetic machine, the commit into the
// history folder and the latest file, the history addendum, and what a
// killed writer or several writers at once leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cdrom/fnv1a64.h"
#include "cpu/dirty_ram_dispatch.h"
#include "overlay/overlay_capture.h"
#include "runtime/memory.h"
#include "tests/capture/capture_kit.h"

namespace {

using qcap::commit_live;
using qcap::dispatched;
using qcap::executed;

// Executed pcs and dispatch entries in all three segments: runs inside the
// first 64 KiB, across page 16 and across the overlay floor (page 48), three
// pages in the middle and three pages ending at the end of RAM.
void synthetic_code()
{
    qcap::reset_machine(0x30000);
    // The pcs fall in pages 2, 15, 16, 47, 48, 64 to 66 and 509 to 511. Neighbours merge into one
    // run except at the two split points, which gives the seven captures the golden test lists.
    for (uint32_t pc : {0x2000u, 0x2004u, 0x2FFCu, 0xF000u, 0x10000u, 0x2F000u, 0x30000u, 0x40000u, 0x41000u,
                        0x42FFCu, 0x1FD000u, 0x1FE000u, 0x1FFFFCu})
        executed(pc);
    dispatched(0x2000, 1);
    dispatched(0x40000, 0);
    dispatched(0x41000, 2);
    dispatched(0x43000, 1);   // in the guard bytes of the middle run
    dispatched(0x1FD000, 1);  // entered through two segments
    dispatched(0x1FD000, 2);
    dispatched(0x80000, 1);   // a page without executed code: not written
}

std::string golden_path() { return qtest::source_dir() + "/tests/capture/golden/synthetic_capture.json"; }

// Compares the written file byte for byte with the golden one, then reads its captures back, so
// that a golden file rewritten by mistake still has to describe this machine.
TEST(CaptureFile, SyntheticMachineWritesTheGoldenFile)
{
    qtest::TempDir dir;
    synthetic_code();
    ASSERT_EQ(overlay_capture_set_path(dir.file("cap.json").c_str()), 1);
    overlay_capture_set_enabled(1);
    const uint64_t hash = commit_live("manual", 1);
    ASSERT_NE(hash, 0u);
    const std::string text = qtest::read_file(dir.file("cap.json"));
    // The commit returns the hash of the exact file text, line ends included; other tests use it
    // to find the file by name.
    EXPECT_EQ(hash, fnv1a64(text.data(), text.size()));
    // With this variable set, the golden file is first replaced by this run's text, so the
    // comparison after it passes. Only the checks further down still test the content in such a
    // run.
    if (std::getenv("QUARRIN_UPDATE_GOLDEN")) qtest::write_file(golden_path(), text);
    EXPECT_TRUE(text == qtest::read_file(golden_path())) << "differs from " << golden_path();

    // What the golden file holds: the runs split at page 16 and at the floor,
    // the guard bytes, the RAM bytes.
    const qtest::Json caps = qcap::read_capture(dir.file("cap.json"));
    ASSERT_EQ(caps.items.size(), 7u);
    struct Want {
        uint32_t load, size, guard;
    };
    // A size is whole pages plus the guard: 4096 + 4 = 4100 for one page, 3 * 4096 + 4 = 12292 for
    // three. The last run ends at the end of RAM, where no bytes follow, so it has no guard and
    // stays at 12288.
    const Want want[] = {{0x80002000, 4100, 4},  {0x8000F000, 4100, 4},  {0x80010000, 4100, 4},
                         {0x8002F000, 4100, 4},  {0x80030000, 4100, 4},  {0x80040000, 12292, 4},
                         {0x801FD000, 12288, 0}};
    for (size_t i = 0; i < 7; i++) {
        const qtest::Json& c = caps[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(c["schema"].str, "quarrin overlay capture v3");
        const uint32_t load = (uint32_t)std::stoul(c["load_addr"].str, nullptr, 16);
        EXPECT_EQ(load, want[i].load);
        EXPECT_EQ(c["size"].num, want[i].size);
        EXPECT_EQ(c["guard_bytes"].num, want[i].guard);
        // The load address is a kseg0 one, so it is masked down to a RAM offset before each byte
        // is compared: 0x80002000 becomes 0x2000. The guard bytes are compared too, as they count
        // in the size.
        const std::vector<uint8_t> bytes = qcap::base64_decode(c["bytes_b64"].str);
        ASSERT_EQ(bytes.size(), want[i].size);
        for (uint32_t k = 0; k < bytes.size(); k++)
            ASSERT_EQ(bytes[k], g_psx_ram[(load & 0x1FFFFF) + k]) << "byte " << k;
        EXPECT_TRUE(c["function_entry_pcs"].items.empty());
    }
    EXPECT_EQ(caps[5]["dispatch_entry_pcs"].items.size(), 3u);  // the guard's entry counts
    // The segment decides the printed address: offset 0x41000 entered through kseg1 reads
    // 0xA0041000, while 0x40000 through kuseg keeps its plain offset.
    EXPECT_EQ(caps[5]["dispatch_entry_segments"]["kuseg"][0].str, "0x00040000");
    EXPECT_EQ(caps[5]["dispatch_entry_segments"]["kseg1"][0].str, "0xA0041000");
    // One offset entered through two segments is listed under both, each time with that segment's
    // base.
    EXPECT_EQ(caps[6]["dispatch_entry_segments"]["kseg0"][0].str, "0x801FD000");
    EXPECT_EQ(caps[6]["dispatch_entry_segments"]["kseg1"][0].str, "0xA01FD000");
    EXPECT_EQ(caps[6]["executed_pcs"][2].str, "0x801FFFFC");
}

// Checks the page choice alone, without writing a file. Only pages 0, 5, 7 and 511 hold executed
// code, so a widened range can be told from one that takes pages without code.
TEST(CaptureFile, PageSelectionClampsAndWidens)
{
    qcap::reset_machine();
    for (uint32_t pc : {0x0u, 0x5000u, 0x7000u, 0x1FF000u}) executed(pc);
    uint32_t pages[16];
    auto selected = [&](uint32_t start, uint32_t end, int widen) {
        // The array is not cleared between calls, so the call has to write all 16 words; bits left
        // by the previous selection would show up in the next result.
        capture_executed_pages(pages, 16, g_dirty_ram_exec_pc_bitmap, start, end, widen);
        std::vector<uint32_t> out;
        // One bit per 4 KiB page, 32 pages to a word: page 511 is bit 31 of word 15.
        for (uint32_t p = 0; p < 512; p++)
            if (pages[p >> 5] >> (p & 31) & 1) out.push_back(p);
        return out;
    };
    EXPECT_EQ(selected(0x6000, 0x7000, 0), std::vector<uint32_t>{});
    // The range covers page 6 alone, which has no code. Widening looks one page to each side and
    // finds 5 and 7; page 6 itself stays out.
    EXPECT_EQ(selected(0x6000, 0x7000, 1), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(selected(0x0, 0x1000, 1), (std::vector<uint32_t>{0}));  // no page before 0
    EXPECT_EQ(selected(0x1FF000, 0x900000, 1), (std::vector<uint32_t>{511}));  // clamped, nothing after
    // An empty range selects nothing, even with widening and with code in the very page it points
    // at.
    EXPECT_EQ(selected(0x5000, 0x5000, 1), std::vector<uint32_t>{});
}

// The history lies beside the latest file, not inside the ".d" folder that holds the snapshots.
std::string addendum(const qtest::TempDir& dir) { return dir.file("overlay_captures.addendum.jsonl"); }

// Three stores follow different rules here: the folder keeps one file per distinct content, the
// latest file goes by sequence number, and the history gets a line whenever the hash differs from
// the one recorded last.
TEST(CaptureFile, CommitsKeepEveryDistinctSnapshotAndTheNewestAsLatest)
{
    qtest::TempDir dir;
    qcap::reset_machine();
    const std::string p = dir.file("cap.json");
    overlay_capture_set_path(p.c_str());
    overlay_capture_configure_history(1, nullptr, "GAME");
    executed(0x40000);
    const uint64_t a = commit_live("one", 7);
    g_psx_ram[0x40010] ^= 0xFF;
    const uint64_t b = commit_live("two", 5);  // older than the latest
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(a, b);
    g_psx_ram[0x40010] ^= 0xFF;  // back to the first snapshot's bytes
    EXPECT_EQ(commit_live("three", 8), a);

    // The names are hashes in fixed-width hex, so their sorted order is the numeric order, and min
    // and max give the expected list whichever snapshot hashes lower.
    EXPECT_EQ(qcap::folder_files(p + ".d"), (std::vector<std::string>{qcap::hex16(std::min(a, b)) + ".json",
                                                                      qcap::hex16(std::max(a, b)) + ".json"}));
    EXPECT_EQ(qtest::read_file(p), qtest::read_file(p + ".d/" + qcap::hex16(a) + ".json"));
    const std::vector<std::string> lines = qcap::lines_of(addendum(dir));
    ASSERT_EQ(lines.size(), 3u);  // one, two, and three (a new hash after two)
    EXPECT_NE(lines[1].find("\"reason\":\"two\""), std::string::npos);
    // The identical snapshot again: the same file, no line.
    EXPECT_EQ(commit_live("four", 9), a);
    EXPECT_EQ(qcap::lines_of(addendum(dir)).size(), 3u);
    EXPECT_EQ(qcap::folder_files(p + ".d").size(), 2u);
    // No temporaries are left.
    for (const std::string& f : qcap::folder_files(dir.path())) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// Gives every content the same hash, so that two different snapshots compete for one file name.
uint64_t colliding_hash(const void*, size_t) { return 0x1234ABCDull; }

TEST(CaptureFile, ACollisionGetsTheNumberedName)
{
    qtest::TempDir dir;
    qcap::reset_machine();
    const std::string p = dir.file("cap.json");
    overlay_capture_set_path(p.c_str());
    overlay_capture_set_hash_for_test(colliding_hash);
    executed(0x40000);
    EXPECT_EQ(commit_live("a", 1), 0x1234ABCDu);
    const std::string first = qtest::read_file(p);
    g_psx_ram[0x40000] ^= 1;
    // The return value is still the bare hash; only the file name takes the "-0" suffix.
    EXPECT_EQ(commit_live("b", 2), 0x1234ABCDu);
    g_psx_ram[0x40000] ^= 1;
    EXPECT_EQ(commit_live("a again", 3), 0x1234ABCDu);  // finds its own content under the plain name
    // The third commit adds no file. The suffixed name comes first in the sorted list because '-'
    // sorts before '.'.
    EXPECT_EQ(qcap::folder_files(p + ".d"),
              (std::vector<std::string>{"000000001234ABCD-0.json", "000000001234ABCD.json"}));
    EXPECT_EQ(qtest::read_file(p + ".d/000000001234ABCD.json"), first);
    EXPECT_NE(qtest::read_file(p + ".d/000000001234ABCD-0.json"), first);
}

// Pins the text of both line formats: v1 carries the whole capture array, v2 only the path of a
// durable copy. Readers of the history depend on these bytes, so a change of format has to show up
// here.
TEST(CaptureFile, HistoryLinesAreExact)
{
    qtest::TempDir dir;
    qcap::reset_machine();
    const std::string p = dir.file("cap.json");
    overlay_capture_set_path(p.c_str());
    executed(0x40000);
    // The session name holds a time stamp that cannot be predicted, so it is matched by pattern,
    // read out of the line and then put into the expected text. The process id is known and
    // checked exactly.
    const std::regex session("[0-9]{8}T[0-9]{6}Z-p" + std::to_string(getpid()));

    // Without a persist folder: the whole capture array, minified.
    testing::internal::CaptureStdout();
    overlay_capture_configure_history(1, nullptr, "My Game!");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: durable overlay capture history enabled (" + dir.path() +
                  "/overlay_captures.addendum.jsonl)\n");
    // A null reason is written as "snapshot", and the game name has its blank and its exclamation
    // mark turned into underscores.
    const uint64_t h = commit_live(nullptr, 1);
    std::string line = qcap::lines_of(addendum(dir)).at(0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, session)) << line;
    const std::string sess = m.str();
    // The file without its line ends and the blanks between its tokens.
    std::string array;
    // Blanks inside strings must survive, as in the schema name. Each quote flips the state, so
    // this works only while no string in the capture file contains an escaped quote.
    bool in_string = false;
    for (char c : qtest::read_file(p)) {
        if (c == '"') in_string = !in_string;
        if (in_string || (c != ' ' && c != '\n')) array += c;
    }
    EXPECT_EQ(line, "{\"schema\":\"quarrin overlay capture addendum v1\",\"game\":\"My_Game_\",\"session\":\"" + sess +
                        "\",\"sequence\":1,\"reason\":\"snapshot\",\"fnv64\":\"" + qcap::hex16(h) +
                        "\",\"captures\":" + array + "}");

    // With one: the durable copy's path.
    std::filesystem::create_directory(dir.file("keep"));
    testing::internal::CaptureStdout();
    // Setting the history up again starts its numbering afresh: the next line is the second in the
    // same file but has sequence 1, although the commit itself is passed 2.
    overlay_capture_configure_history(1, dir.file("keep").c_str(), "My Game!");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: durable overlay capture history enabled (" + dir.path() +
                  "/overlay_captures.addendum.jsonl; immutable dir=" + dir.file("keep") + ")\n");
    g_psx_ram[0x40004] ^= 1;
    const uint64_t h2 = commit_live("autocap", 2);
    line = qcap::lines_of(addendum(dir)).at(1);
    ASSERT_TRUE(std::regex_search(line, m, session)) << line;
    // The name is made of game, session, four-digit sequence and hash, joined by underscores. The
    // double underscore is the end of "My_Game_" followed by the separator.
    const std::string durable =
        dir.file("keep") + "/My_Game__" + m.str() + "_0001_" + qcap::hex16(h2) + ".json";
    EXPECT_EQ(line, "{\"schema\":\"quarrin overlay capture addendum v2\",\"game\":\"My_Game_\",\"session\":\"" +
                        m.str() + "\",\"sequence\":1,\"reason\":\"autocap\",\"fnv64\":\"" + qcap::hex16(h2) +
                        "\",\"snapshot\":\"" + durable + "\"}");
    EXPECT_EQ(qtest::read_file(durable), qtest::read_file(p));
}

// A durable copy that cannot be written must not lose the snapshot: the line then carries the
// whole array, as it would without a persist folder.
TEST(CaptureFile, AFailedDurableCopyFallsBackToTheFullLine)
{
    qtest::TempDir dir;
    qcap::reset_machine();
    const std::string p = dir.file("cap.json");
    overlay_capture_set_path(p.c_str());
    overlay_capture_configure_history(1, dir.file("missing").c_str(), "G");
    executed(0x40000);
    testing::internal::CaptureStdout();
    const uint64_t h = commit_live("x", 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("quarrin: failed to persist overlay capture snapshot " + dir.file("missing") + "/G_"),
              std::string::npos)
        << out;
    std::vector<std::string> lines = qcap::lines_of(addendum(dir));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("addendum v1\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"fnv64\":\"" + qcap::hex16(h) + "\",\"captures\":[{"), std::string::npos);
    // The hash was not recorded: the same snapshot tries again once the folder exists.
    std::filesystem::create_directory(dir.file("missing"));
    EXPECT_EQ(commit_live("x", 2), h);
    lines = qcap::lines_of(addendum(dir));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("addendum v2\""), std::string::npos);
    // The fallback line used up number 1, so the retry is numbered 2 although it has the same
    // hash.
    EXPECT_NE(lines[1].find("\"sequence\":2"), std::string::npos);
}

// The longest accepted path has 767 bytes. One more is refused with a message and a result of 0,
// while an empty path or a null folder selects a default name.
TEST(CaptureFile, PathLimitsAndDefaults)
{
    qcap::reset_machine();
    testing::internal::CaptureStderr();
    EXPECT_EQ(overlay_capture_set_path(std::string(768, 'a').c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quarrin: overlay capture path is too long (768 bytes)\n");
    EXPECT_EQ(overlay_capture_set_path(std::string(767, 'a').c_str()), 1);
    EXPECT_EQ(overlay_capture_set_path(""), 1);
    EXPECT_STREQ(overlay_capture_path(), "overlay_captures.json");
    EXPECT_EQ(overlay_capture_set_out_dir(nullptr), 1);
    EXPECT_STREQ(overlay_capture_path(), "./overlay_captures.json");
    EXPECT_EQ(overlay_capture_set_enabled(7), 1);
    // The path and the enabled flag belong to the whole process and would otherwise reach the next
    // test.
    overlay_capture_reset_for_test();
}

// Every file a crash can leave: the latest file and every folder file parse
// and hash to their names; every history line parses.
void check_store(const std::string& p)
{
    // Parsing is the whole check for the latest file, since its name says nothing about its
    // content.
    qcap::read_capture(p);
    for (const std::string& f : qcap::folder_files(p + ".d")) {
        if (f.find(".tmp") != std::string::npos) continue;  // a copy never renamed
        const std::string text = qtest::read_file(p + ".d/" + f);
        // Only the 16 hash digits are compared, so a file with a collision suffix passes as well.
        EXPECT_EQ(f.substr(0, 16), qcap::hex16(fnv1a64(text.data(), text.size()))) << f;
        qcap::read_capture(p + ".d/" + f);
    }
}

// With in_order set, the sequence numbers must run 1, 2, 3 in file order without a gap. That holds
// for a file written by one session only; with several sessions each starts again at 1, so those
// callers pass false.
void check_history_lines(const std::string& path, bool in_order)
{
    uint32_t expect = 1;
    for (const std::string& line : qcap::lines_of(path)) {
        if (line.empty()) continue;
        qtest::Json j;
        std::string error;
        ASSERT_TRUE(qtest::json_parse(line, &j, &error)) << error << ": " << line.substr(0, 200);
        if (in_order) {
            EXPECT_EQ(j["sequence"].num, expect++);
        }
    }
}

// Each round forks a writer that commits without pause and kills it at some moment. All rounds
// share one folder, so each later writer starts from whatever the earlier ones left.
TEST(CaptureFile, AWriterKilledAtRandomLeavesOnlyWholeFiles)
{
    qtest::TempDir dir;
    const std::string p = dir.file("cap.json");
    std::filesystem::create_directory(dir.file("keep"));
    // The fixed seed repeats the same list of delays, 40 to 239 ms, but where in a commit the kill
    // lands still depends on the host.
    std::mt19937 rng(41);
    for (int round = 0; round < 30; round++) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qcap::reset_machine();
            overlay_capture_set_path(p.c_str());
            // With durable copies the history lines are short. (A full-array line
            // can be cut by a kill; the next session settles it, shown below.)
            overlay_capture_configure_history(1, dir.file("keep").c_str(), "KILL");
            for (uint32_t pc = 0x40000; pc < 0x60000; pc += 0x1000) executed(pc);
            for (uint64_t n = 1;; n++) {
                // Every step changes one byte inside the executed pages 0x40 to 0x5F: round 1 with
                // n = 1 touches 0x40000 + 7920 = 0x41EF0. The "| 1" keeps the mask odd and so
                // never zero; with a zero mask the byte would stay the same.
                g_psx_ram[0x40000 + (round * 7919 + n) % 0x20000] ^= (uint8_t)(n | 1);
                commit_live("loop", n);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 200));
        // SIGKILL cannot be caught, so no clean-up runs in the child. The wait that follows makes
        // sure it is gone before its files are read.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // An early kill can come before the first commit has finished, so the latest file may not
        // exist yet; after all rounds it must.
        if (std::filesystem::exists(p)) check_store(p);
        check_history_lines(addendum(dir), false);
    }
    ASSERT_TRUE(std::filesystem::exists(p));
    EXPECT_GE(qcap::folder_files(p + ".d").size(), 10u);
}

// The last byte of a file, or 0 when it has none.
char last_byte(const std::string& path)
{
    char c = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    // Reads just one byte at the end, as the caller polls a file of several megabytes. An empty
    // file and a failed call both give 0, which a caller comparing with a line end takes as "no
    // line end".
    if (fstat(fd, &st) != 0 || st.st_size == 0 || pread(fd, &c, 1, st.st_size - 1) != 1) c = 0;
    close(fd);
    return c;
}

// Counts line ends, not lines: a torn tail adds nothing here, whereas lines_of would return it as
// one more line.
size_t line_ends(const std::string& path)
{
    const std::string text = qtest::read_file(path);
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// A full-array history line of all of RAM is one 2.8 MB write: a writer killed
// while it is on disk only in part leaves a torn last line. The next session's
// history set-up cuts it, and its own lines follow whole ones.
TEST(CaptureFile, AWriterKilledInsideAFullHistoryLineLeavesNoTornLine)
{
    qtest::TempDir dir;
    const std::string p = dir.file("cap.json"), history = addendum(dir);
    bool torn = false;
    for (int round = 0; round < 20 && !torn; round++) {
        // The size before this round separates the new child's writing from what earlier rounds
        // left, which ended in a whole line.
        const size_t before = std::filesystem::exists(history) ? std::filesystem::file_size(history) : 0;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qcap::reset_machine();
            overlay_capture_set_path(p.c_str());
            overlay_capture_configure_history(1, nullptr, "TORN");
            // All 512 pages are executed, so a line holds 2 MiB of RAM as Base64 and its write
            // lasts long enough to be seen half done.
            for (uint32_t pc = 0; pc < 0x200000; pc += 0x1000) executed(pc);
            for (uint64_t n = 1;; n++) {
                g_psx_ram[0x40000 + n % 0x1000] ^= (uint8_t)(n | 1);
                commit_live("loop", n);
            }
        }
        // Killed as soon as a line is seen half on disk.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            // A file that has grown but does not end in a line end is in the middle of a write.
            if (std::filesystem::exists(history) && std::filesystem::file_size(history) > before &&
                last_byte(history) != '\n')
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // Looked at again after the child's death, because the write can finish between the poll
        // and the kill. In that case another round is tried.
        torn = std::filesystem::exists(history) && std::filesystem::file_size(history) > 0 &&
               last_byte(history) != '\n';
    }
    ASSERT_TRUE(torn) << "no kill landed inside a history line";
    // The number of whole lines before the repair; exactly these must survive it.
    const size_t whole = line_ends(history);

    qcap::reset_machine();
    overlay_capture_set_path(p.c_str());
    testing::internal::CaptureStdout();
    overlay_capture_configure_history(1, nullptr, "TORN");
    testing::internal::GetCapturedStdout();
    // When the torn line was the only one, the cut leaves an empty file, for which last_byte gives
    // 0.
    EXPECT_EQ(last_byte(history), whole ? '\n' : 0);
    EXPECT_EQ(qcap::lines_of(history).size(), whole);
    check_history_lines(history, false);

    executed(0x40000);
    ASSERT_NE(commit_live("next session", 1), 0u);
    const std::vector<std::string> lines = qcap::lines_of(history);
    ASSERT_EQ(lines.size(), whole + 1);
    check_history_lines(history, false);
    EXPECT_NE(lines.back().find("\"reason\":\"next session\""), std::string::npos);
}

// What the history keeps of a last line without its line end: a whole object
// gets its line end (and stays); the rest of a cut write goes, also when it
// was cut inside a string holding braces.
TEST(CaptureFile, ALastLineWithoutItsEndIsKeptWhenWholeAndCutWhenTorn)
{
    const std::string kept = "{\"schema\":\"x\",\"sequence\":1}\n";
    struct Case {
        const char* name;
        std::string tail;
        bool whole;
    };
    // Braces cannot simply be counted. The first case has one inside a string, and in the
    // escaped-quote case the final brace is still part of the string, so that text is not a whole
    // object.
    const Case cases[] = {
        {"whole object", "{\"a\":[1,{\"b\":\"}\"}]}", true},
        {"whole object, blanks around", " {\"a\":1} \r", true},
        {"cut in an array", "{\"captures\":[{\"size\":4100},", false},
        {"cut in a string of braces", "{\"a\":\"}}]]", false},
        {"cut after an escaped quote", "{\"a\":\"\\\"}", false},
        {"not an object", "[1,2]", false},
        {"a lone brace", "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir dir;
        qcap::reset_machine();
        const std::string p = dir.file("cap.json");
        overlay_capture_set_path(p.c_str());
        qtest::write_file(addendum(dir), kept + c.tail);
        testing::internal::CaptureStdout();
        overlay_capture_configure_history(1, nullptr, "T");
        testing::internal::GetCapturedStdout();
        // A whole tail is kept byte for byte, with the blanks and the carriage return around it;
        // only the line end is added.
        EXPECT_EQ(qtest::read_file(addendum(dir)), kept + (c.whole ? c.tail + "\n" : ""));
        // And before an append, as a tail left since the set-up would be.
        qtest::write_file(addendum(dir), kept + c.tail);
        executed(0x40000);
        ASSERT_NE(commit_live("x", 1), 0u);
        const std::vector<std::string> lines = qcap::lines_of(addendum(dir));
        // The kept line and the new one are always there; a whole tail makes a third between them.
        ASSERT_EQ(lines.size(), c.whole ? 3u : 2u);
        EXPECT_EQ(lines[0] + "\n", kept);
        if (c.whole) {
            EXPECT_EQ(lines[1], c.tail);
        }
        EXPECT_NE(lines.back().find("\"reason\":\"x\""), std::string::npos);
    }
}

// Two processes appending to one history: neither cuts the other's line while
// it is being written.
TEST(CaptureFile, TwoProcessesAppendingKeepEachOthersLines)
{
    qtest::TempDir dir;
    const std::string p = dir.file("cap.json");
    pid_t children[2];
    for (int id = 0; id < 2; id++) {
        children[id] = fork();
        ASSERT_GE(children[id], 0);
        if (children[id] == 0) {
            qcap::reset_machine();
            overlay_capture_set_path(p.c_str());
            overlay_capture_configure_history(1, nullptr, id ? "B" : "A");
            for (uint32_t pc = 0; pc < 0x100000; pc += 0x1000) executed(pc);
            for (uint64_t n = 1; n <= 12; n++) {
                // The step and the process id are both written into RAM, so all 24 snapshots
                // differ and none is left out of the history as a repeat.
                g_psx_ram[0x40000] = (uint8_t)n;
                g_psx_ram[0x40001] = (uint8_t)id;
                if (commit_live("two", n) == 0) _exit(2);
            }
            // Ends the child at once, so that it neither goes on with the parent's test nor runs
            // the exit handlers it inherited.
            _exit(0);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The lines of the two processes may mix in any order, but each process counts its own, so
    // each game name must show 1 to 12 in file order.
    uint32_t next[2] = {1, 1};
    const std::vector<std::string> lines = qcap::lines_of(addendum(dir));
    EXPECT_EQ(lines.size(), 24u);
    for (const std::string& line : lines) {
        qtest::Json j;
        std::string error;
        ASSERT_TRUE(qtest::json_parse(line, &j, &error)) << error << ": " << line.substr(0, 200);
        const int id = j["game"].str == "B";
        EXPECT_EQ(j["sequence"].num, next[id]++);
    }
}

// Runs three writers in one process at the same time, the test's own thread being the third. They
// share one history session, so its numbering has to be continuous across threads.
TEST(CaptureFile, TwoWritersAndTheEmulationThreadKeepHistoryLinesWholeAndInOrder)
{
    qtest::TempDir dir;
    qcap::reset_machine();
    const std::string p = dir.file("cap.json");
    overlay_capture_set_path(p.c_str());
    overlay_capture_configure_history(1, nullptr, "THREADS");
    for (uint32_t pc = 0x40000; pc < 0x44000; pc += 0x1000) executed(pc);
    std::atomic<uint64_t> seq{0};
    auto writer = [&](int id) {
        // Each writer works on its own copy of RAM and its own page set; only the code bitmaps are
        // shared, and nothing changes them while the threads run.
        std::vector<uint8_t> ram(g_psx_ram, g_psx_ram + 0x200000);
        uint32_t pages[16];
        capture_executed_pages(pages, 16, g_dirty_ram_exec_pc_bitmap, 0, 0x200000, 0);
        const uint32_t* seg[3] = {g_dirty_ram_dispatch_seg_bitmap[0], g_dirty_ram_dispatch_seg_bitmap[1],
                                  g_dirty_ram_dispatch_seg_bitmap[2]};
        for (int i = 0; i < 67; i++) {
            ram[0x40000 + id] = (uint8_t)i;  // every snapshot distinct
            ram[0x40100] = (uint8_t)id;
            // The number passed here orders snapshots for the latest file. Threads may commit in
            // another order than they drew their numbers, while the history numbers its lines as
            // they are appended.
            EXPECT_NE(write_and_commit_snapshot(16, pages, g_dirty_ram_dispatch_pc_bitmap, seg,
                                                g_dirty_ram_exec_pc_bitmap, ram.data(), "thread", ++seq),
                      0u);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    writer(3);
    a.join();
    b.join();
    // 3 writers with 67 snapshots each make 201 lines, numbered 1 to 201 in file order.
    EXPECT_EQ(qcap::lines_of(addendum(dir)).size(), 201u);
    check_history_lines(addendum(dir), true);
    check_store(p);
}

}  // namespace
