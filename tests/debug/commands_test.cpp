// The command table and the commands built so far, run as the safe-point poll
// runs them: every name answers one JSON value, and the registers, memory,
// frame and event-ring commands answer by their templates, with the
// guest-change gate in front of every change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>

#include "debug/command_table.h"
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "debug/output_folder.h"
#include "debug/server_internal.h"
#include "runtime/cpu_state.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

namespace {

// Passes request lines straight to debug_server_execute, without a socket, and compares the
// replies, often byte for byte. The commands act on process-wide state that the tests set up
// themselves: guest RAM through qtest::boot_memory, the output folder through debug_out_open, the
// CPU through debug_server_set_cpu and the guest-change gate through debug_server_configure. That
// setup has to come before the commands that depend on it, and some of it outlives the test that
// made it.
std::string run(const std::string& line) { return debug_server_execute(line.c_str(), nullptr); }

// A parse error is recorded with EXPECT, so the test goes on with whatever was parsed and later
// checks may fail as well.
qtest::Json parse(const std::string& text)
{
    qtest::Json j;
    std::string err;
    EXPECT_TRUE(qtest::json_parse(text, &j, &err)) << err << "\n" << text;
    return j;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so callers have
// to compare the content.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Commands, EveryNameAnswersOneJsonValueWithItsId)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    std::string why;
    // The loop below also runs event_ring_dump, which needs an open folder to write into.
    ASSERT_TRUE(debug_out_open(dir.file("out"), &why)) << why;
    std::set<std::string> names;
    int count = 0, not_built = 0;
    // The table ends at the entry whose name is null.
    for (const DebugCommand* c = s_commands; c->name; ++c, ++count) {
        SCOPED_TRACE(c->name);
        names.insert(c->name);
        // No arguments are sent, so many replies may be errors. What counts is that each is one
        // JSON object that carries the id.
        const std::string reply = run(std::string("{\"cmd\":\"") + c->name + "\",\"id\":41}");
        const qtest::Json j = parse(reply);
        ASSERT_EQ(j.kind, qtest::Json::Object);
        EXPECT_EQ(j["id"].num, 41);
        // Compared as a whole line, so a command that fails for another reason counts as built.
        if (reply == "{\"id\":41,\"ok\":false,\"error\":\"not built yet\"}\n") ++not_built;
    }
    // These numbers pin the table: adding a command changes 336, and building one changes the 9.
    EXPECT_EQ(count, 336);
    EXPECT_EQ(names.size(), 336u);  // no name twice
    EXPECT_EQ(not_built, 336 - 9);
    // The order is pinned at both ends, so inserting a name before the first or after the last
    // fails even if the counts were adjusted.
    EXPECT_STREQ(s_commands[0].name, "phase_profile");
    EXPECT_STREQ(s_commands[335].name, "overlay_rescan");
}

TEST(Commands, LookupQuirks)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    EXPECT_EQ(run(R"({"cmd":"no_such","id":-3})"), "{\"id\":-3,\"ok\":false,\"error\":\"unknown command\"}\n");
    // Names are matched with case: "frame" exists, "Frame" does not.
    EXPECT_EQ(run(R"({"cmd":"Frame","id":1})"), "{\"id\":1,\"ok\":false,\"error\":\"unknown command\"}\n");
    // A bare name is the command, with id 0 and no arguments.
    EXPECT_EQ(run("dump_ram"), "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}\n");
    EXPECT_EQ(run(""), "");  // an empty line runs nothing
    // The id quoted, the address a JSON number, in any member order.
    g_psx_ram[0x1000] = 0xAB;
    // The number 4096 is decimal and gives 0x1000, the quoted id comes back as a plain number, and
    // a missing len reads one byte.
    EXPECT_EQ(run(R"({"addr":4096,"id":"12","cmd":"read_ram"})"),
              "{\"id\":12,\"ok\":true,\"addr\":\"0x00001000\",\"len\":1,\"hex\":\"ab\"}\n");
}

TEST(Commands, RegistersAndFrame)
{
    // These first replies need a process in which no CPU has been registered and the frame counter
    // is still 0. A test that set either one earlier in the same run would break them.
    EXPECT_EQ(run(R"({"cmd":"get_registers","id":2})"), "{\"id\":2,\"ok\":false,\"error\":\"no cpu\"}\n");
    EXPECT_EQ(debug_guest_ra(), 0u);
    EXPECT_EQ(debug_guest_sp(), 0u);
    EXPECT_EQ(run(R"({"cmd":"frame","id":3})"), "{\"id\":3,\"ok\":true,\"frame\":0}\n");

    // Static because the server is given the address and the test never takes it back: a local
    // would leave a dangling pointer for later commands.
    static CPUState cpu{};
    // Each register gets its own value, so a swapped or shifted index shows: register 31 holds
    // 0x1F001. Register 0 holds 1 here, which proves the reply copies the record.
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x1000u * r + 1;
    cpu.pc = 0x80010010u;
    cpu.hi = 5;
    cpu.lo = 6;
    cpu.cop0[PSX_COP0_SR] = 0x401u;
    cpu.cop0[PSX_COP0_CAUSE] = 0x400u;
    cpu.cop0[PSX_COP0_EPC] = 0x80010008u;
    debug_server_set_cpu(&cpu);
    i_stat = 1;
    i_mask = 0xD;
    s_frame_count = 77;
    EXPECT_EQ(debug_guest_ra(), cpu.gpr[31]);
    EXPECT_EQ(debug_guest_sp(), cpu.gpr[29]);
    EXPECT_EQ(run(R"({"cmd":"frame","id":3})"), "{\"id\":3,\"ok\":true,\"frame\":77}\n");
    const std::string reply = run(R"({"cmd":"get_registers","id":4})");
    const qtest::Json j = parse(reply);
    ASSERT_EQ(j["gpr"].items.size(), 32u);
    EXPECT_EQ(j["gpr"][0].str, "0x00000001");
    EXPECT_EQ(j["gpr"][31].str, "0x0001F001");
    // Cuts at the end of the gpr array and compares the rest as text, which fixes the order of the
    // members and the eight upper-case digits as well as the values.
    EXPECT_EQ(reply.substr(reply.find("],")),
              "],\"hi\":\"0x00000005\",\"lo\":\"0x00000006\",\"cop0_sr\":\"0x00000401\",\"cop0_cause\":\"0x00000400\","
              "\"cop0_epc\":\"0x80010008\",\"i_stat\":\"0x00000001\",\"i_mask\":\"0x0000000D\",\"pc\":\"0x80010010\"}\n");
    EXPECT_EQ(reply.rfind("{\"id\":4,\"ok\":true,\"frame\":77,\"gpr\":[\"0x00000001\",", 0), 0u) << reply;
}

TEST(Commands, ReadRamBoundsAndForms)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    // Offset 0x10000 is reached by each address below. For 0xA0610000 the segment bits go, and
    // 0x610000 less three times the 2 MB of RAM (0x600000) leaves 0x10000.
    for (int i = 0; i < 4; ++i) g_psx_ram[0x10000 + i] = (uint8_t)(0xA0 + i);
    const std::string want = "{\"id\":0,\"ok\":true,\"addr\":\"0x80010000\",\"len\":4,\"hex\":\"a0a1a2a3\"}\n";
    // 2147549184 is 0x80010000 in decimal. An unquoted address is a decimal number, while a quoted
    // one is read as hex with or without the prefix.
    EXPECT_EQ(run(R"({"cmd":"read_ram","addr":2147549184,"len":4})"), want);
    EXPECT_EQ(run(R"({"cmd":"read_ram","addr":"80010000","len":4})"), want);
    EXPECT_EQ(run(R"({"cmd":"dump_ram","addr":"0X80010000","len":"4"})"), want);
    // A mirror and the uncached segment read the same bytes.
    EXPECT_NE(run(R"({"cmd":"read_ram","addr":"0xA0610000","len":4})").find("a0a1a2a3"), std::string::npos);
    // A length below 1 is raised to 1, not refused.
    EXPECT_NE(run(R"({"cmd":"read_ram","addr":"0x80010000","len":0})").find("\"len\":1,\"hex\":\"a0\""),
              std::string::npos);
    EXPECT_NE(run(R"({"cmd":"read_ram","addr":"0x80010000","len":-9})").find("\"len\":1,"), std::string::npos);
    // A length that is too large is cut to the size of RAM, and the hex text has two digits per
    // byte.
    const qtest::Json all = parse(run(R"({"cmd":"read_ram","addr":"0x80000000","len":99999999})"));
    EXPECT_EQ(all["len"].num, g_psx_ram_size);
    EXPECT_EQ(all["hex"].str.size(), 2u * g_psx_ram_size);
    // The BIOS ROM and the scratchpad are plain reads too.
    EXPECT_NE(run(R"({"cmd":"read_ram","addr":"0xBFC00000","len":4})").find("\"hex\":\"000000b0\""), std::string::npos);
    // 1024 bytes is the whole scratchpad, 0x1F800000 to 0x1F8003FF. One byte more would reach
    // addresses the gate covers.
    EXPECT_NE(run(R"({"cmd":"read_ram","addr":"0x1F800000","len":1024})").find("\"ok\":true"), std::string::npos);
}

TEST(Commands, TheGateGuardsEveryChangeOfGuestState)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    const std::string io_refusal =
        "{\"id\":5,\"ok\":false,\"error\":\"address range includes I/O registers (reading them changes guest state); "
        "start the program with --debug-control to allow it\"}\n";
    const std::string write_refusal =
        "{\"id\":6,\"ok\":false,\"error\":\"command changes guest state; start the program with --debug-control to "
        "allow it\"}\n";
    // The second argument is the gate: 0 closes it and 1 opens it. It is set here explicitly
    // because the setting stays in force after the call.
    debug_server_configure(nullptr, 0);
    g_psx_ram[0x20] = 0x11;
    EXPECT_EQ(run(R"({"cmd":"write_ram","id":6,"addr":"0x80000020","val":"0x1FF"})"), write_refusal);
    // The refusal must come before the store, so the old byte is still there.
    EXPECT_EQ(g_psx_ram[0x20], 0x11);
    // Argument errors come first; a missing address before a missing value.
    EXPECT_EQ(run(R"({"cmd":"write_ram","id":6,"val":1})"), "{\"id\":6,\"ok\":false,\"error\":\"missing addr\"}\n");
    EXPECT_EQ(run(R"({"cmd":"write_ram","id":6,"addr":1})"), "{\"id\":6,\"ok\":false,\"error\":\"missing val\"}\n");
    // One byte outside RAM, ROM and scratchpad is enough to refuse the whole range: two bytes from
    // 0x1F8003FF also touch 0x1F800400.
    const char* io_reads[] = {
        R"({"cmd":"read_ram","id":5,"addr":"0x1F801070","len":4})",  // I_STAT
        R"({"cmd":"read_ram","id":5,"addr":"0x1F8003FF","len":2})",  // scratchpad's last byte and beyond
        R"({"cmd":"read_ram","id":5,"addr":"0x807FFFFF","len":2})",  // RAM's last byte and beyond
        R"({"cmd":"read_ram","id":5,"addr":"0xBFC7FFFF","len":2})",  // the ROM's last byte and beyond
        R"({"cmd":"read_ram","id":5,"addr":"0x1F000000","len":1})",  // expansion region
        R"({"cmd":"read_ram","id":5,"addr":"0xFFFE0130","len":1})",  // cache control
    };
    for (const char* r : io_reads) {
        SCOPED_TRACE(r);
        EXPECT_EQ(run(r), io_refusal);
    }
    // The same start address with one byte stays inside the scratchpad and passes, so the refusal
    // above depends on the end of the range.
    EXPECT_NE(run(R"({"cmd":"read_ram","id":5,"addr":"0x1F8003FF","len":1})").find("\"ok\":true"), std::string::npos);
    // The translator's reports are reads; patching VRAM and reloading are not.
    EXPECT_EQ(run(R"({"cmd":"xlate","id":6,"sub":"vpatch"})"), write_refusal);
    EXPECT_EQ(run(R"({"cmd":"xlate","id":6,"sub":"reload"})"), write_refusal);
    EXPECT_EQ(run(R"({"cmd":"xlate","id":6})").rfind("{\"id\":6,\"ok\":true,\"xlate\":{\"lang\":", 0), 0u);

    // From here on the gate is open, and the requests refused above must work.
    debug_server_configure(nullptr, 1);
    EXPECT_EQ(run(R"({"cmd":"xlate","id":6,"sub":"vpatch"})"),
              "{\"id\":6,\"ok\":true,\"xlate\":{\"applied_now\":0,\"patches\":[]}}\n");
    EXPECT_EQ(run(R"({"cmd":"write_ram","id":6,"addr":"0x80000020","val":"0x1FF"})"), "{\"id\":6,\"ok\":true}\n");
    EXPECT_EQ(g_psx_ram[0x20], 0xFF);  // the low 8 bits of the value
    EXPECT_NE(run(R"({"cmd":"read_ram","id":5,"addr":"0x1F801074","len":2})").find("\"ok\":true"), std::string::npos);
    // A range read through the bus gives the bytes a plain read gives.
    for (int i = 0; i < 16; ++i) g_psx_ram[0x1FFFF0 + i] = (uint8_t)(0x30 + i);
    // 0x7FFFF0 less three times 0x200000 is 0x1FFFF0, the last 16 bytes of RAM. This range ends
    // exactly at 0x807FFFFF and so needs no bus read.
    const std::string plain = parse(run(R"({"cmd":"read_ram","addr":"0x807FFFF0","len":16})"))["hex"].str;
    EXPECT_EQ(plain, "303132333435363738393a3b3c3d3e3f");
    // 32 bytes run past 0x807FFFFF and take the other route. The first 32 hex digits are the 16
    // RAM bytes and have to match.
    EXPECT_EQ(parse(run(R"({"cmd":"read_ram","addr":"0x807FFFF0","len":32})"))["hex"].str.substr(0, 32), plain);
}

TEST(Commands, EventRingCommands)
{
    qtest::TempDir dir;
    std::string why;
    ASSERT_TRUE(debug_out_open(dir.file("out"), &why)) << why;
    // Sequence numbers start at 0, so the newest event is 4999. The exact total needs a ring
    // nothing has recorded into earlier in this process.
    for (int i = 0; i < 5000; ++i) event_ring_record_aux(EVENT_RING_DMA_KICK, 2, (uint32_t)i);
    // The count defaults to 64 when it is missing or not a number, and is otherwise kept within 1
    // to 4000.
    const struct {
        const char* line;
        size_t events;
    } tails[] = {
        {R"({"cmd":"event_ring_tail"})", 64},
        {R"({"cmd":"event_ring_tail","n":0})", 1},
        {R"({"cmd":"event_ring_tail","n":-4})", 1},
        {R"({"cmd":"event_ring_tail","n":10000})", 4000},
        {R"({"cmd":"event_ring_tail","n":"oops"})", 64},
    };
    for (const auto& t : tails) {
        SCOPED_TRACE(t.line);
        const qtest::Json j = parse(run(t.line));
        EXPECT_EQ(j["ring"]["total"].num, 5000);
        ASSERT_EQ(j["ring"]["events"].items.size(), t.events);
        // Events are listed oldest first, so a short tail still ends with the newest one.
        EXPECT_EQ(j["ring"]["events"].items.back()["seq"].num, 4999);
        EXPECT_EQ(j["ring"]["events"].items.back()["kind"].str, "DMA_KICK");
    }

    // Without a path the name is event_ring.json. This reply ends in two line feeds, as does the
    // one for event_ring_clear, unlike the other replies here.
    EXPECT_EQ(run(R"({"cmd":"event_ring_dump","id":8})"),
              "{\"id\":8,\"ok\":true,\"file\":\"event_ring.json\",\"entries\":5000}\n\n");
    // The file is a JSON array with one item per event. It holds all 5000, so the limit of 4000
    // applies to the tail only.
    EXPECT_EQ(parse(read_file(dir.file("out/event_ring.json"))).items.size(), 5000u);
    // The test makes the subfolders itself because the dump does not: the request for
    // missing/ring.json below fails.
    fs::create_directories(dir.file("out/sub/deeper"));
    EXPECT_EQ(run(R"({"cmd":"event_ring_dump","id":8,"path":"sub/deeper/ring-1_A.json"})"),
              "{\"id\":8,\"ok\":true,\"file\":\"sub/deeper/ring-1_A.json\",\"entries\":5000}\n\n");
    EXPECT_TRUE(fs::exists(dir.file("out/sub/deeper/ring-1_A.json")));
    EXPECT_EQ(run(R"({"cmd":"event_ring_dump","id":8,"path":"missing/ring.json"})"),
              "{\"id\":8,\"ok\":false,\"error\":\"event_ring file open failed\"}\n");
    EXPECT_EQ(run(R"({"cmd":"event_ring_dump","id":8,"path":"sub"})"),  // a folder stands there
              "{\"id\":8,\"ok\":false,\"error\":\"event_ring file open failed\"}\n");

    EXPECT_EQ(run(R"({"cmd":"event_ring_clear","id":9})"), "{\"id\":9,\"ok\":true,\"cleared\":true}\n\n");
    const qtest::Json j = parse(run(R"({"cmd":"event_ring_tail"})"));
    EXPECT_EQ(j["ring"]["total"].num, 0);
    EXPECT_TRUE(j["ring"]["events"].items.empty());
    // Nothing but the files the commands named was left in the folder.
    std::set<std::string> left;
    // The walk goes into subfolders and takes names relative to the output folder, so a temporary
    // file left by a successful or failed dump would be found.
    for (const auto& e : fs::recursive_directory_iterator(dir.file("out"))) left.insert(e.path().lexically_relative(dir.file("out")).string());
    EXPECT_EQ(left, (std::set<std::string>{"event_ring.json", "sub", "sub/deeper", "sub/deeper/ring-1_A.json"}));
}

TEST(Commands, FileNamesStayInsideTheOutputFolder)
{
    qtest::TempDir dir;
    std::string why;
    ASSERT_TRUE(debug_out_open(dir.file("out"), &why)) << why;
    // A folder beside the output folder with one file in it. The two links below lead there from
    // inside.
    fs::create_directories(dir.file("elsewhere"));
    qtest::write_file(dir.file("elsewhere/victim.json"), "keep");
    fs::create_directory_symlink(dir.file("elsewhere"), dir.file("out/linkdir"));
    fs::create_symlink(dir.file("elsewhere/victim.json"), dir.file("out/planted.json"));

    const std::string refusal =
        "{\"id\":4,\"ok\":false,\"error\":\"path must be a relative name inside the debug output folder\"}\n";
    // Each entry breaks one rule of the name, among them a depth of five parts, an empty part and
    // characters outside the permitted set. The last one is ".." written with JSON escapes, so the
    // check has to look at the decoded text.
    const char* refused[] = {"../escape.json", "/tmp/abs.json", "a/../b.json", "./x.json", "a//b.json", "a/b/",
                             "a/b/c/d/e.json", "name with blank", "semi;colon", "back\\\\slash", "\\u002e\\u002e"};
    for (const char* p : refused) {
        SCOPED_TRACE(p);
        // The names are pasted in without escaping, so the backslashes in the list are already
        // doubled for JSON.
        EXPECT_EQ(run(std::string(R"({"cmd":"event_ring_dump","id":4,"path":")") + p + "\"}"), refusal);
    }
    // Through a link planted as a folder: refused, nothing written outside.
    EXPECT_EQ(run(R"({"cmd":"event_ring_dump","id":4,"path":"linkdir/x.json"})"),
              "{\"id\":4,\"ok\":false,\"error\":\"event_ring file open failed\"}\n");
    // A link planted under the name is replaced, never written through.
    EXPECT_NE(run(R"({"cmd":"event_ring_dump","id":4,"path":"planted.json"})").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("elsewhere/victim.json")), "keep");
    // The dump put a regular file in the link's place, which is why the file it pointed to is
    // unchanged.
    EXPECT_FALSE(fs::is_symlink(dir.file("out/planted.json")));
    // One entry means that victim.json is still alone and x.json was not created through linkdir.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("elsewhere")), fs::directory_iterator()), 1);
    struct stat st;
    ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
    // The mask removes the file type bits. Only the owner may enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
