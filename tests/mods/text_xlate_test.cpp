// In-game text translation over booted guest memory: translation files and
// their report line, strings redirected at dispatch to a Shift-JIS rendering
// below the stack, labels patched in place, glyph patches over VRAM uploads,
// captured text, and the debug report read back as JSON.
#include "mods/text_xlate.h"

#include "gpu/gpu.h"
#include "mods/dispatch_hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A katakana string ("kuarin"), NUL-terminated, where the tests keep it.
constexpr uint32_t kSrc = 0x80100000u;
const std::string kKana = "\x83\x4E\x83\x41\x83\x8A\x83\x93";
const std::string kKanaHex = "834E8341838A8393";
constexpr uint32_t kSp = 0x801FFF04u;
constexpr uint32_t kScratch = (kSp & ~7u) - 0x900u;

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

std::string entry(const std::string& src_hex, const std::string& text, const std::string& more = "")
{
    return "[[entry]]\nsrc_hex = \"" + src_hex + "\"\nen = \"" + text + "\"\n" + more;
}

struct Xlate {
    qtest::TempDir dir;
    std::string folder = dir.file("translations");
    CPUState cpu{};
    Xlate()
    {
        qtest::boot_memory(dir);
        fs::create_directories(folder);
        cpu.gpr[29] = kSp;
    }
    void file(const std::string& name, const std::string& text) const { qtest::write_file(folder + "/" + name, text); }
    // The report line of a load.
    std::string init(const char* lang = "en")
    {
        ::testing::internal::CaptureStderr();
        text_xlate_init(dir.path().c_str(), lang);
        return ::testing::internal::GetCapturedStderr();
    }
    static uint8_t* ram(uint32_t addr) { return memory_get_ram_ptr() + (addr & 0x1FFFFFFFu); }
    static void put(uint32_t addr, const std::string& bytes) { std::memcpy(ram(addr), bytes.data(), bytes.size()); }
    static std::string at(uint32_t addr, size_t n) { return std::string((const char*)ram(addr), n); }
    // One dispatch with the string's address in a1.
    uint32_t dispatch(uint32_t a1, uint32_t func = 0x80012340u)
    {
        cpu.gpr[5] = a1;
        text_xlate_on_dispatch(&cpu, func);
        return cpu.gpr[5];
    }
    static qtest::Json report(const char* command, int size = 1 << 20)
    {
        std::vector<char> buf((size_t)size);
        const int n = text_xlate_debug_json(command, buf.data(), size);
        EXPECT_EQ(n, (int)std::strlen(buf.data()));
        qtest::Json j;
        std::string error;
        EXPECT_TRUE(qtest::json_parse(buf.data(), &j, &error)) << command << ": " << error << "\n" << buf.data();
        return j;
    }
};

std::string report_line(size_t entries, size_t labels, size_t patches, size_t msgs, size_t files,
                        const std::string& folder, const std::string& lang, bool apply)
{
    char line[1024];
    std::snprintf(line, sizeof line,
                  "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu "
                  "file(s) in %s (lang=%s apply=%s)\n",
                  entries, labels, patches, msgs, files, folder.c_str(), lang.c_str(), apply ? "on" : "off");
    return line;
}

}  // namespace

TEST(TextXlate, AKnownStringIsRedirectedBelowTheStackOnce)
{
    Xlate x;
    x.put(kSrc, kKana + std::string(1, '\0'));
    // The rendering itself is given a translation too: only the scratch
    // window keeps it from being translated again.
    x.file("demo.toml", entry(kKanaHex, "Hi!") + entry("82678289814900", "again"));
    x.init();

    EXPECT_EQ(x.dispatch(kSrc), kScratch);
    EXPECT_EQ(x.at(kScratch, 7), std::string("\x82\x67\x82\x89\x81\x49\x00", 7));
    EXPECT_EQ(x.dispatch(kScratch), kScratch);
    // Other registers and the other arguments stay as they are.
    x.cpu.gpr[4] = kSrc + 2;
    EXPECT_EQ(x.dispatch(0x00123456u), 0x00123456u);
    EXPECT_EQ(x.cpu.gpr[4], kSrc + 2);
    EXPECT_EQ(Xlate::report("stats")["hits"].num, 1);
}

TEST(TextXlate, LowByteFirstWhenAsked)
{
    setenv("PSX_XLATE_LE", "1", 1);
    Xlate x;
    x.put(kSrc, kKana + std::string(1, '\0'));
    x.file("demo.toml", entry(kKanaHex, "Hi!"));
    x.init();
    EXPECT_EQ(x.dispatch(kSrc), kScratch);
    EXPECT_EQ(x.at(kScratch, 7), std::string("\x67\x82\x89\x82\x49\x81\x00", 7));
}

TEST(TextXlate, TheStackPointerBoundsTheScratchBuffer)
{
    Xlate x;
    x.put(kSrc, kKana + std::string(1, '\0'));
    x.file("demo.toml", entry(kKanaHex, "Hi!"));
    x.init();
    struct Case {
        uint32_t sp, want;
    } cases[] = {
        {0x80000FF8u, kSrc},                // 8 bytes below the bound: left alone
        {0x80001000u, 0x80000700u},         // at the bound: 0x900 below it
        {0x80001007u, 0x80000700u},         // aligned down to 8 first
        {0x801FFF00u + 0x600000u, kSrc},    // scratch past the end of RAM
    };
    for (const Case& c : cases) {
        x.cpu.gpr[29] = c.sp;
        EXPECT_EQ(x.dispatch(kSrc), c.want) << std::hex << c.sp;
    }
}

TEST(TextXlate, LineBreaksFollowTheTerminator)
{
    Xlate x;
    const std::string ffff_src = kKana + "\xFF\xFF";
    const uint32_t ffff_at = kSrc + 0x100;
    x.put(kSrc, kKana + std::string(1, '\0'));
    x.put(ffff_at, ffff_src);
    x.file("a.toml", entry(kKanaHex, "A\\nB\\rC\\fD"));
    x.file("b.toml", entry(kKanaHex + "8341", "A\\nB"));
    x.put(ffff_at + 0x40, kKana + "\x83\x41\xFF\xFF");
    x.file("c.toml", entry(kKanaHex + "8342", "A\\nB", "term = \"none\"\n"));
    x.put(ffff_at + 0x80, kKana + "\x83\x42\xFF\xFF");
    x.init();
    struct Case {
        uint32_t addr;
        std::string want;
    } cases[] = {
        // NUL-terminated: the break is dropped; CR and FF keep their codes.
        {kSrc, std::string("\x82\x60\x82\x61\x10\xFC\x82\x62\x30\xFC\x82\x63\x00", 13)},
        // 0xFF 0xFF-terminated source: the break becomes 0xFE 0xFF.
        {ffff_at + 0x40, std::string("\x82\x60\xFE\xFF\x82\x61\xFF\xFF", 8)},
        // An entry without a terminator of its own is still ended by one NUL.
        {ffff_at + 0x80, std::string("\x82\x60\x82\x61\x00", 5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x.dispatch(c.addr), kScratch);
        EXPECT_EQ(hex(x.at(kScratch, c.want.size())), hex(c.want)) << std::hex << c.addr;
    }
}

TEST(TextXlate, AControlByteKeepsANulTerminatedStringAsItIs)
{
    Xlate x;
    x.put(kSrc, std::string("ABC\x05" "D\0", 6));
    x.put(kSrc + 0x40, std::string("ABC\x05" "D\xFF\xFF", 7));
    x.put(kSrc + 0x80, std::string("AB\nC\x10" "D\0", 7));
    x.file("a.toml", entry("4142430544", "x") + entry("41420A431044", "y"));
    x.init();
    EXPECT_EQ(x.dispatch(kSrc), kSrc);
    // Ended by 0xFF 0xFF it is text the game formats itself.
    EXPECT_EQ(x.dispatch(kSrc + 0x40), kScratch);
    // Line breaks and 0x10 are the game's own codes.
    EXPECT_EQ(x.dispatch(kSrc + 0x80), kScratch);
}

TEST(TextXlate, AControlByteIsTranslatedWhenAllowed)
{
    setenv("PSX_XLATE_ALLOW_NUL", "1", 1);
    Xlate x;
    x.put(kSrc, std::string("ABC\x05" "D\0", 6));
    x.file("a.toml", entry("4142430544", "x"));
    x.init();
    EXPECT_EQ(x.dispatch(kSrc), kScratch);
}

TEST(TextXlate, StringsThatAreNotTextAreLeftAlone)
{
    Xlate x;
    const std::string long_text(600, 'A');
    x.put(kSrc, long_text + std::string(1, '\0'));
    x.put(kSrc + 0x400, std::string("AB\0", 3));
    x.put(kSrc + 0x500, std::string(510, 'B') + std::string(1, '\0'));
    x.put(kSrc + 0x800, std::string(512, 'C') + std::string(1, '\0'));
    x.file("a.toml", entry(hex(long_text.substr(0, 511)), "x") + entry("4142", "x") +
                         entry(hex(std::string(510, 'B')), "x") + entry(hex(std::string(512, 'C')), "x"));
    x.init();
    EXPECT_EQ(x.dispatch(kSrc), kSrc);                 // no end within 511 bytes
    EXPECT_EQ(x.dispatch(kSrc + 0x400), kSrc + 0x400); // two characters only
    EXPECT_EQ(x.dispatch(kSrc + 0x500), kScratch);     // 510 bytes and its end
    EXPECT_EQ(x.dispatch(kSrc + 0x800), kSrc + 0x800); // 511 bytes and no end yet
    // Addresses outside RAM, and values that are not addresses at all.
    for (uint32_t v : {0x1F800000u, 0x00800000u, 0xBFC00000u, 0x80100000u + 0x200000u})
        EXPECT_EQ(x.dispatch(v), v);
}

TEST(TextXlate, GlyphLabelsFillTheirWidth)
{
    Xlate x;
    const uint32_t l7 = 0x80120000u, l8 = 0x80120010u, l5 = 0x80120020u, bad = 0x80120030u;
    x.put(l7, "abcdefgX");
    x.put(l8, "abcdefgh");
    x.put(l5, "AB");
    x.put(bad, "zzzz");
    // Five hex digits give two bytes; a label whose RAM differs waits.
    x.file("labels.toml",
           "[[glyph_label]]\naddr = " + std::to_string(l7) + "\nsrc_hex = \"61626364656667\"\nen = \"WXYZ\"\n"
           "[[glyph_label]]\naddr = " + std::to_string(l8) + "\nsrc_hex = \"6162\"\nwidth = 8\nen = \"AB\"\n"
           "[[glyph_label]]\naddr = " + std::to_string(l5) + "\nsrc_hex = \"41424\"\nen = \"Z\"\n"
           "[[glyph_label]]\naddr = " + std::to_string(bad) + "\nsrc_hex = \"61626364\"\nen = \"QQ\"\n");
    EXPECT_EQ(x.init(), report_line(0, 4, 0, 0, 1, x.folder, "en", true));
    x.dispatch(0);
    EXPECT_EQ(hex(x.at(l7, 8)), hex("\x76\x82\x77\x82\x78\x82gX"));
    EXPECT_EQ(hex(x.at(l8, 8)), hex("\x60\x82\x61\x82\x40\x81\x40\x81"));
    EXPECT_EQ(hex(x.at(l5, 2)), hex("\x79\x82"));
    EXPECT_EQ(x.at(bad, 4), "zzzz");
    const qtest::Json s = Xlate::report("stats");
    EXPECT_EQ(s["glyph_patched"].num, 3);
    EXPECT_EQ(s["glyph_pending"].num, 1);
    // The label is patched on a later pass once RAM holds its source.
    x.put(bad, "abcd");
    for (int i = 0; i < 512; ++i) x.dispatch(0);
    EXPECT_EQ(hex(x.at(bad, 4)), hex("\x70\x82\x70\x82"));
    EXPECT_EQ(Xlate::report("stats")["glyph_pending"].num, 0);
}

TEST(TextXlate, MessagesAndSeparatorsArePatchedInPlace)
{
    Xlate x;
    const uint32_t m = 0x80130000u, sep = 0x80130040u;
    x.put(m, "abcdefghij" + std::string("\0zz", 3));
    x.put(sep, "\x40\x81");
    x.file("m.toml", entry("6162636465666768696A", "A\\nBCDEF", "ram_addr = " + std::to_string(m) + "\n") +
                         "[[msg_sep]]\naddr = " + std::to_string(sep) + "\n");
    EXPECT_EQ(x.init(), report_line(1, 0, 0, 1, 1, x.folder, "en", true));
    x.dispatch(0);
    // As much of the text as fits the source's ten bytes, then its NUL.
    EXPECT_EQ(hex(x.at(m, 12)), hex(std::string("\x60\x82\xFE\xFF\x61\x82\x62\x82\x63\x82\0z", 12)));
    EXPECT_EQ(hex(x.at(sep, 2)), "FFFF");
    const qtest::Json s = Xlate::report("stats");
    EXPECT_EQ(s["msg_inplace_patched"].num, 1);
    EXPECT_EQ(s["msg_inplace_pending"].num, 0);
}

TEST(TextXlate, GlyphPatchesApplyToUploadsThatHoldThemWhole)
{
    Xlate x;
    gpu_init();
    // A 2 x 2 patch at (100, 50) over the pixels 1 2 / 3 4.
    x.file("v.toml",
           "[[vram_patch]]\nx = 100\ny = 50\nw = 2\nh = 2\nsrc_hex = \"0100020003000400\"\n"
           "en_hex = \"1100120013001400\"\n"
           "[[vram_patch]]\nx = 0\ny = 0\nw = 4\nh = 2\nsrc_hex = \"01000200030004000500060007\"\nen_hex = \"\"\n");
    EXPECT_EQ(x.init(), report_line(0, 0, 1, 0, 1, x.folder, "en", true));
    auto upload = [](int ux, int uy, int w, int h, std::vector<uint16_t> px) {
        gpu_write_gp0(0xA0000000u);
        gpu_write_gp0((uint32_t)uy << 16 | (uint32_t)ux);
        gpu_write_gp0((uint32_t)h << 16 | (uint32_t)w);
        px.resize((size_t)(w * h + 1) & ~(size_t)1);
        for (size_t i = 0; i < px.size(); i += 2) gpu_write_gp0(px[i] | (uint32_t)px[i + 1] << 16);
    };
    auto vram_at = [](int vx, int vy) { return gpu_get_vram()[vy * 1024 + vx]; };
    // Partly inside: the upload covers only the patch's left column.
    upload(99, 50, 2, 2, {9, 1, 9, 3});
    EXPECT_EQ(vram_at(100, 50), 1);
    // Whole inside, with other pixels than the source: left alone.
    upload(99, 49, 4, 4, {0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 5, 0, 0, 0, 0, 0});
    EXPECT_EQ(vram_at(101, 51), 5);
    EXPECT_EQ(vram_at(100, 50), 1);
    // Whole inside with the source pixels: replaced.
    upload(99, 49, 4, 4, {0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0});
    EXPECT_EQ((std::vector<int>{vram_at(100, 50), vram_at(101, 50), vram_at(100, 51), vram_at(101, 51)}),
              (std::vector<int>{0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(vram_at(99, 49), 0);
    const qtest::Json v = Xlate::report("vpatch");
    EXPECT_EQ(v["applied_now"].num, 0);  // VRAM no longer holds the source
    EXPECT_EQ(v["patches"][0]["applied"].num, 1);
}

TEST(TextXlate, CapturedStringsAreCountedAndBounded)
{
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    Xlate x;
    x.file("known.toml", entry(kKanaHex, "Kuarin"));
    x.put(kSrc - 1, std::string(1, '\0') + kKana + std::string(1, '\0'));
    x.put(kSrc + 0x10, std::string(1, '\0') + kKana + std::string(1, '\0'));
    x.init("jp");  // a source language: captured, not applied
    x.cpu.gpr[31] = 0x80010111u;
    EXPECT_EQ(x.dispatch(kSrc, 0x80015550u), kSrc);
    x.cpu.gpr[31] = 0x80010222u;
    x.dispatch(kSrc + 0x11, 0x80016660u);
    qtest::Json all = Xlate::report("all");
    ASSERT_EQ(all.items.size(), 1u);
    const qtest::Json& r = all[0];
    EXPECT_EQ(r["count"].num, 2);
    EXPECT_EQ(r["addr"].str, "80100011");
    EXPECT_EQ(r["pc"].str, "80016660");
    EXPECT_EQ(r["ra"].str, "80010222");
    EXPECT_EQ(r["len"].num, 8);
    EXPECT_EQ(r["hex"].str, "834e8341838a8393");
    EXPECT_TRUE(r["xl"].b);
    EXPECT_EQ(Xlate::report("todo").items.size(), 0u);

    // Distinct strings of three katakana each, up to one past the limit.
    const uint32_t base = 0x80140000u;
    uint32_t n = 0;
    for (int a = 0x40; a <= 0x96 && n < 60001; ++a)
        for (int b = 0x40; b <= 0x96 && n < 60001; ++b)
            for (int c = 0x40; c <= 0x96 && n < 60001; ++c) {
                if (a == 0x7F || b == 0x7F || c == 0x7F) continue;
                const uint32_t at = base + n * 8;
                x.put(at, std::string("\x83", 1) + (char)a + "\x83" + (char)b + "\x83" + (char)c + std::string(2, '\0'));
                x.dispatch(at);
                n++;
            }
    ASSERT_EQ(n, 60001u);
    const qtest::Json s = Xlate::report("stats");
    EXPECT_EQ(s["distinct_captured"].num, 60000);
    EXPECT_EQ(s["apply"].b, false);
    // A small buffer still holds whole records only.
    EXPECT_GT(Xlate::report("todo", 4096).items.size(), 0u);
}

TEST(TextXlate, TheReportCountsWhatEachFileGave)
{
    Xlate x;
    const std::string label = "[[glyph_label]]\naddr = 1234\nsrc_hex = \"6162\"\nen = \"AB\"\n";
    x.file("a.toml", entry(kKanaHex, "first") + label);
    x.file("b.toml", entry(kKanaHex, "second"));
    x.file("upper.TOML", entry("41424344", "skipped"));
    fs::create_directories(x.folder + "/dir.toml");
    x.file("notes.txt", entry("41424344", "skipped"));
    // A bad hex digit anywhere empties the source; a patch of 4 x 2 needs 8 pixels.
    x.file("c.toml", entry("834E834G", "skipped") +
                         "[[vram_patch]]\nx = 0\ny = 0\nw = 4\nh = 2\nsrc_hex = \"01000200030004000500060007\"\n"
                         "en_hex = \"01000200030004000500060007\"\n");
    // Abandoned at the fault: what came before it stays, the file is not counted.
    x.file("d.toml", entry("41424345", "kept") + "[[entry]]\nsrc_hex = 5\nen = \"x\"\n" + entry("41424346", "lost"));
    x.file("e.toml", "[[entry]\n");
    x.file("f.toml", entry("41424347", "bad \xC3 utf-8"));
    // Outside input: a file above 16 MiB is not read at all.
    x.file("g.toml", entry("41424348", "big") + "#" + std::string(16u << 20, 'x') + "\n");

    EXPECT_EQ(x.init(), report_line(3, 1, 0, 0, 3, x.folder, "en", true));
    // The file listed later wins.
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(x.folder)) order.push_back(e.path().filename().string());
    const bool b_later = std::find(order.begin(), order.end(), "b.toml") > std::find(order.begin(), order.end(), "a.toml");
    x.put(kSrc, kKana + std::string(1, '\0'));
    ASSERT_EQ(x.dispatch(kSrc), kScratch);
    EXPECT_EQ(x.at(kScratch, 2), b_later ? "\x82\x93" : "\x82\x86");  // full-width s or f
    x.put(kSrc + 0x40, std::string("ABCE\0", 5));
    EXPECT_EQ(x.dispatch(kSrc + 0x40), kScratch);

    // A source language loads entries only, and applies nothing.
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("jp");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), report_line(3, 0, 0, 0, 3, x.folder, "jp", false));
    // The same language again reloads nothing.
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("jp");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TextXlate, TheLanguageComesFromTheEnvironmentFirst)
{
    Xlate x;
    x.file("a.toml", entry(kKanaHex, "english", "de = \"DE\"\n") + entry("41424344", "EN"));
    x.put(kSrc, kKana + std::string(1, '\0'));
    x.put(kSrc + 0x40, std::string("ABCD\0", 5));
    setenv("PSX_LANG", "de", 1);
    EXPECT_EQ(x.init("fr"), report_line(2, 0, 0, 0, 1, x.folder, "de", true));
    EXPECT_EQ(x.dispatch(kSrc), kScratch);
    EXPECT_EQ(x.at(kScratch, 5), std::string("\x82\x63\x82\x64\0", 5));
    EXPECT_EQ(x.dispatch(kSrc + 0x40), kScratch);
    EXPECT_EQ(x.at(kScratch, 5), std::string("\x82\x64\x82\x6D\0", 5));
    // The configured language does not replace PSX_LANG.
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("fr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    unsetenv("PSX_LANG");
    EXPECT_EQ(x.init("fr"), report_line(2, 0, 0, 0, 1, x.folder, "fr", true));
}

// The dispatch trace calls the hook only while its gate is open, and the gate
// follows both switches: a table armed, disarmed by a reload, capture alone.
TEST(TextXlate, TheDispatchTraceReachesTheHookWhileTranslatingOrCapturing)
{
    Xlate x;
    x.put(kSrc, kKana + std::string(1, '\0'));
    x.file("a.toml", entry(kKanaHex, "Hi"));
    const auto traced = [&x] {
        x.cpu.gpr[5] = kSrc;
        fntrace_record(&x.cpu, 0x80012340u);
        return x.cpu.gpr[5];
    };
    x.init();
    EXPECT_EQ(traced(), kScratch);
    fs::remove_all(x.folder);
    Xlate::report("reload");
    EXPECT_EQ(traced(), kSrc);
    EXPECT_EQ(Xlate::report("stats")["calls"].num, 1);

    setenv("PSX_XLATE_CAPTURE", "1", 1);
    x.init();
    EXPECT_EQ(traced(), kSrc);
    const qtest::Json s = Xlate::report("stats");
    EXPECT_EQ(s["calls"].num, 2);
    EXPECT_EQ(s["distinct_captured"].num, 1);
}

TEST(TextXlate, AMissingFolderDisarmsSilently)
{
    Xlate x;
    x.file("a.toml", entry(kKanaHex, "Hi"));
    x.init();
    fs::remove_all(x.folder);
    ::testing::internal::CaptureStderr();
    const qtest::Json reloaded = Xlate::report("reload");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(reloaded["reloaded"].b);
    EXPECT_EQ(reloaded["entries"].num, 0);
    EXPECT_FALSE(Xlate::report("stats")["apply"].b);
}

TEST(TextXlate, EveryReportIsJsonEvenWithQuotesInItsTexts)
{
    setenv("PSX_LANG", "e\"n\\", 1);
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    Xlate x;
    std::string labels;
    for (int i = 0; i < 40; ++i)
        labels += "[[glyph_label]]\naddr = " + std::to_string(0x80120000u + i * 16) +
                  "\nsrc_hex = \"6162\"\nen = \"say \\\"hi\\\" \\\\ \\u0001 \\t " + std::to_string(i) + "\"\n";
    x.file("a.toml", labels + entry(kKanaHex, "x") +
                         "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"0100\"\n");
    x.init();
    x.put(kSrc - 1, std::string(1, '\0') + kKana + std::string(1, '\0'));
    x.dispatch(kSrc);
    EXPECT_EQ(Xlate::report(nullptr)["lang"].str, "e\"n\\");
    EXPECT_EQ(Xlate::report("glyph")[0]["en"].str, "say \"hi\" \\ \x01 \t 0");
    EXPECT_EQ(Xlate::report("glyph").items.size(), 40u);
    // Small buffers hold whole records only.
    for (int size : {64, 300, 700, 2000})
        for (const char* cmd : {"glyph", "vpatch", "todo", "all"}) Xlate::report(cmd, size);
    EXPECT_EQ(Xlate::report("all").items.size(), 1u);
    EXPECT_EQ(Xlate::report("reload")["entries"].num, 1);
    char one[1];
    EXPECT_EQ(text_xlate_debug_json("stats", one, 1), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 100), 0);
}
