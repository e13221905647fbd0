// BIOS back-end modules from the host's side: the known images and cache
// paths, the host record, every reason acquiring gives, cached modules that
// are refused, deleted and rebuilt, the builder's command, exit and progress
// lines. Builders here are shell scripts standing in for the toolchain's
// interpreter; modules are the hand-written variants of fixture_module.cpp.
#include "overlay/bios_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "platform/host.h"
#include "runtime/bios_hle.h"
#include "runtime/dirty_ram.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/game_code.h"
#include "runtime/memory.h"
#include "runtime/traps.h"
#include "tests/kit/bios_fixture.h"
#include "tests/kit/crc_forge.h"
#include "tests/kit/paths.h"

extern "C" {
// Checks how a player's BIOS image becomes a loaded back end. psx_bios_module_acquire identifies
// the file by size and CRC-32, returns a registered match or tries the cached module, and
// otherwise runs a builder and loads what it wrote. Most tests use Install, a temporary executable
// folder with a forged image and a shell script as builder, and check the back end, the reason and
// the output. Loaded modules and registrations last as long as the process, so tests expect to
// start without any. The final part repeats this with a really built module. This counter rises
// when a fixture module's init runs.
int qbm_fixture_inits = 0;
// Set once a fixture module has been loaded; expected to be 176, the size of the host record that
// TheHostRecordSlotBySlot takes apart.
uint32_t qbm_fixture_record_size = 0;
}

namespace {

// Images are recognised by size and CRC-32 alone, so made-up bytes forced to this value pass as an
// SCPH-5501.
constexpr uint32_t kScph5501 = 0x8D8CB7E4u;

std::string fixture(const std::string& variant)
{
    return std::string(QBM_FIXTURE_DIR) + "/bm_" + variant + QUARRIN_HOST_MODULE_SUFFIX;
}

std::string image_bytes(uint32_t crc, size_t size = PSX_BIOS_MODULE_SIZE)
{
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x42;
    // The last four bytes are given up to the forgery: four free bytes are enough to bring a
    // CRC-32 to any value. The rest stays zero except the first byte.
    EXPECT_TRUE(qtest::forge_crc32(b, size - 4, crc));
    EXPECT_EQ(crc32_compute(b.data(), b.size()), crc);
    return std::string(b.begin(), b.end());
}

// Creates each parent in turn, for /a/b/c first /a, then /a/b, then the whole path. The search
// starts at 1 to pass the leading slash, and errors are ignored because a folder may already
// exist.
void make_dirs(const std::string& path)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0700);
    mkdir(path.c_str(), 0700);
}

// Sets the mode explicitly, since the umask would otherwise decide it and the host refuses module
// files that the group or others can write.
void copy(const std::string& from, const std::string& to, unsigned mode = 0644)
{
    qtest::write_file(to, qtest::read_file(from));
    chmod(to.c_str(), mode);
}

// An executable folder with a player's image, and a toolchain whose
// interpreter is a shell script: it records its arguments in argv.txt, finds
// the --out path and runs `body` (which sees it as $out).
struct Install {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // three paths below are built from this folder.
    qtest::TempDir dir;
    std::string exe_dir = dir.path();
    // The host looks for the toolchain beside the executable, so a test that changes exe_dir
    // before adding a toolchain has to change this as well.
    std::string tc = dir.file("overlay_toolchain");
    std::string image = dir.file("my bios.bin");

    explicit Install(uint32_t crc = kScph5501) { qtest::write_file(image, image_bytes(crc)); }

    // The script writes its arguments, one to a line, before the loop shifts them away. The body
    // should exit by itself, as its exit status is what the host judges.
    void toolchain(const std::string& body)
    {
        make_dirs(tc + "/python");
        const std::string py = tc + "/python/python3";
        qtest::write_file(py, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tc +
                                  "/argv.txt'\nout=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=\"$2\"; "
                                  "shift; done\n" + body + "\n");
        chmod(py.c_str(), 0755);
        // Empty files will do here, since the shell script standing in for the interpreter never
        // opens them.
        qtest::write_file(tc + "/bios_module_build.py", "");
        qtest::write_file(tc + "/quarrin-bios", "");
    }
    // A builder that publishes a copy of a fixture variant.
    void builder_copying(const std::string& variant)
    {
        // Calls cp by its full path, because two tests point PATH at an empty folder; echo and
        // exit are built into the shell.
        toolchain("/bin/cp '" + fixture(variant) + "' \"$out\"\necho \"PSX_BIOS_MODULE_PUBLISHED $out\"\nexit 0");
    }
    // The argument file is written first, so it proves a start even when the body fails or is
    // killed later.
    bool builder_ran() const { return access((tc + "/argv.txt").c_str(), F_OK) == 0; }
    // Splits at newlines, which works as long as no argument contains one. A path with a blank
    // stays one entry, so wrong quoting would show.
    std::vector<std::string> builder_argv() const
    {
        std::vector<std::string> out;
        std::string text = qtest::read_file(tc + "/argv.txt"), line;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
    // The path where the host looks for this image's module, and also the one it passes to the
    // builder as --out.
    std::string module() const
    {
        char p[1400];
        EXPECT_TRUE(psx_bios_module_cache_path(p, sizeof p, exe_dir.c_str(), "SCPH5501", kScph5501));
        return p;
    }
    // Puts a variant in the cache before acquiring, so the host finds it without a build.
    void place_cached(const std::string& variant, unsigned mode = 0644) const
    {
        const std::string m = module();
        make_dirs(m.substr(0, m.rfind('/')));
        copy(fixture(variant), m, mode);
    }
    // Runs the real entry point on this folder with standard output captured, for tests that
    // compare the printed lines. A null result goes with its reason in why; out is filled if
    // given.
    const PsxBiosBackend* acquire(int may_build, std::string* why, std::string* out = nullptr)
    {
        char err[256] = {};
        testing::internal::CaptureStdout();
        const PsxBiosBackend* b = psx_bios_module_acquire(image.c_str(), exe_dir.c_str(), may_build, err, sizeof err);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        *why = err;
        return b;
    }
};

// Acquiring refuses everything until a bundled back end is registered. The assertion ends just
// this helper, not the calling test.
void register_bundled() { ASSERT_EQ(psx_bios_register(&QFIX_psx_bios_backend), 1); }

TEST(BiosModule, KnownImagesAndTheirCachePaths)
{
    struct Row {
        const char* id;
        const char* display;
        uint32_t crc;
    } rows[] = {{"SCPH1001", "SCPH-1001", 0x37157331u},
                {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu},
                {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u},
                {"SCPH5552", "SCPH-5552", 0xD786F0B9u}};
    for (const Row& r : rows) {
        EXPECT_STREQ(psx_bios_module_known_id(r.crc, 524288), r.display);
        // One byte more or less must not match although the CRC is known: the size has to be
        // exactly 512 KiB.
        EXPECT_EQ(psx_bios_module_known_id(r.crc, 524289), nullptr);
        EXPECT_EQ(psx_bios_module_known_id(r.crc, 524287), nullptr);
        char p[256];
        // The folder name carries the codegen hash (e41c5a9d) and the flavor (2), so modules
        // generated under other values lie in another folder. The file name uses the id without
        // its hyphen.
        ASSERT_EQ(psx_bios_module_cache_path(p, sizeof p, "/opt/q", r.id, r.crc), 1);
        char want[256];
        std::snprintf(want, sizeof want, "/opt/q/cache/bios/%s/bm1_e41c5a9d_f2/%s_%08X%s", QUARRIN_HOST_PLATFORM_TAG,
                      r.id, r.crc, QUARRIN_HOST_MODULE_SUFFIX);
        EXPECT_STREQ(p, want);
    }
    EXPECT_EQ(psx_bios_module_known_id(0x12345678u, 524288), nullptr);
    char p[256];
    ASSERT_EQ(psx_bios_module_cache_path(p, sizeof p, "/opt/q", "SCPH5501", kScph5501), 1);
    EXPECT_STREQ(p, "/opt/q/cache/bios/linux-x64/bm1_e41c5a9d_f2/SCPH5501_8D8CB7E4.so");
    const size_t n = std::strlen(p);
    // n leaves no room for the terminator and must fail instead of giving a shortened path; n + 1
    // is the exact fit.
    EXPECT_EQ(psx_bios_module_cache_path(p, n, "/opt/q", "SCPH5501", kScph5501), 0);
    EXPECT_EQ(psx_bios_module_cache_path(p, n + 1, "/opt/q", "SCPH5501", kScph5501), 1);
}

TEST(BiosModule, TheHostRecordSlotBySlot)
{
    BiosModuleHostCallbacks r;
    // A pattern in every byte, so that a slot the fill function leaves out does not pass as a null
    // one.
    std::memset(&r, 0xAB, sizeof r);
    psx_bios_module_fill_callbacks(&r);
    // Eight bytes of header and 21 slots of 8 bytes make 176. The record is checked as raw bytes
    // because a module compiled separately relies on the offsets, not on field names.
    unsigned char bytes[176];
    static_assert(sizeof r == sizeof bytes);
    std::memcpy(bytes, &r, sizeof bytes);
    uint32_t head[2];
    std::memcpy(head, bytes, 8);
    EXPECT_EQ(head[0], 176u);
    EXPECT_EQ(head[1], 0u);
    // The order here is the contract with the modules: 14 functions, then the addresses of 7
    // variables. Slot 14, the first variable, sits at offset 8 + 8 * 14 = 120. Moving an entry
    // breaks modules built for the old order.
    const void* slots[] = {
        (void*)psx_arith_overflow,          (void*)psx_break,
        (void*)psx_unaligned_access,        (void*)psx_rfe_escape_check,
        (void*)dirty_ram_dispatch,          (void*)dirty_ram_is_dirty,
        (void*)dirty_ram_text_native_ok,    (void*)psx_kernel_bless_dispatchable,
        (void*)psx_game_address_in_text,    (void*)fntrace_is_game_started,
        (void*)fntrace_record,              (void*)debug_server_trace_dispatch,
        (void*)debug_server_log_probe,      (void*)psx_segment_miss_record_kind,
        (void*)&g_psx_bios_hle_hook,        (void*)&g_psx_dispatch_depth,
        (void*)&g_dispatch_static_hits,     (void*)&g_debug_current_func_addr,
        (void*)&g_psx_bail_flattened,       (void*)&g_psx_ram_mask,
        (void*)&s_frame_count,
    };
    static_assert(sizeof slots / sizeof slots[0] == 21);
    for (size_t k = 0; k < 21; k++) {
        void* at = nullptr;
        std::memcpy(&at, bytes + 8 + 8 * k, 8);
        EXPECT_EQ(at, slots[k]) << "offset " << 8 + 8 * k;
    }
}

TEST(BiosModule, WithoutABundledBackEndNothingIsAcquired)
{
    Install in;
    // A working toolchain is in place and building is allowed, so the missing bundled back end is
    // the one thing that can stop it.
    in.builder_copying("good");
    std::string why;
    EXPECT_EQ(in.acquire(1, &why), nullptr);
    EXPECT_EQ(why, "no bundled backend (setup host)");
    EXPECT_FALSE(psx_bios_module_supported(in.exe_dir.c_str()));
    EXPECT_FALSE(in.builder_ran());
}

TEST(BiosModule, RefusalsBeforeAnyBuild)
{
    register_bundled();
    struct Case {
        const char* name;
        std::string image;  // bytes of the player's file ("" with no file)
        bool toolchain;
        int may_build;
        // The long case is a folder of 1,361 characters that does not exist and has no toolchain
        // beside it. Getting the path reason shows that the length is checked before the
        // toolchain.
        size_t exe_dir_len;  // 0: the temp folder
        const char* reason;
    } cases[] = {
        {"no file", "", true, 1, 0, "cannot read the BIOS file"},
        {"empty file", std::string("\0", 0), true, 1, 0, "cannot read the BIOS file"},
        {"unknown CRC, no toolchain asked", image_bytes(0x12345678u), true, 1, 0,
         "no shipped profile matches this image (size/CRC)"},
        {"known CRC, one byte more", image_bytes(kScph5501, 524289), true, 1, 0,
         "no shipped profile matches this image (size/CRC)"},
        {"path too long", image_bytes(kScph5501), true, 1, 1360, "cache path too long"},
        {"not built yet", image_bytes(kScph5501), true, 0, 0, "not built yet"},
        {"no toolchain", image_bytes(kScph5501), false, 1, 0,
         "no overlay toolchain beside the executable (or no compiler)"},
    };
    for (Case& c : cases) {
        Install in;
        if (c.toolchain) in.builder_copying("good");
        // Two cases share the empty image string, so the name tells them apart: one has no file at
        // all, the other a file of zero bytes.
        if (std::string(c.name) == "no file")
            unlink(in.image.c_str());
        else if (std::string(c.name) == "empty file")
            qtest::write_file(in.image, "");
        else
            qtest::write_file(in.image, c.image);
        if (c.exe_dir_len) in.exe_dir = "/" + std::string(c.exe_dir_len, 'd');
        std::string why;
        EXPECT_EQ(in.acquire(c.may_build, &why), nullptr) << c.name;
        // The exact reason shows which check stopped the attempt, and so the order in which they
        // are made. "not built yet", for example, needs a readable and known image, a usable path
        // and may_build 0.
        EXPECT_EQ(why, c.reason) << c.name;
        EXPECT_FALSE(in.builder_ran()) << c.name;
        EXPECT_EQ(qbm_fixture_inits, 0) << c.name;
    }
}

TEST(BiosModule, AnImageAlreadyRegisteredIsReturnedAsItIs)
{
    register_bundled();
    // Has the CRC, size and id of the SCPH-5501, so the player's image counts as present already.
    static const PsxBiosImage image = {0, 0, 0, 0, 0, 0x80000, kScph5501, 0, "", "SCPH-5501", 0};
    static const PsxBiosBackend mine = {&image, QFIX_psx_dispatch, QFIX_psx_dispatch_call, nullptr, 0, nullptr, 0};
    ASSERT_EQ(psx_bios_register(&mine), 1);
    Install in;  // no toolchain at all
    std::string why;
    EXPECT_EQ(in.acquire(1, &why), &mine);
    // Confirms where the answer came from: the cache holds no module, so it was the registry.
    EXPECT_TRUE(psx_bios_module_is_cached(in.image.c_str(), in.exe_dir.c_str()) == false);
}

// A cached module the host refuses is named, deleted and built again; the
// rebuilt one is loaded. One process per case: a loaded module stays registered.
struct Rejected {
    const char* variant;
    unsigned mode;
    bool link;
    // Left empty for bad_rid, whose text contains this build's runtime id and is put together in
    // the test.
    const char* reason;
    int inits_before_rebuild;  // whether the refused module's init ran
};

// GoogleTest finds this overload by its argument type and prints the case in words in a failure
// message, not as a dump of the struct's bytes.
void PrintTo(const Rejected& r, std::ostream* os) { *os << r.variant << " (" << r.reason << ")"; }

class CachedModule : public testing::TestWithParam<Rejected> {};

TEST_P(CachedModule, IsRejectedDeletedAndRebuilt)
{
    const Rejected& r = GetParam();
    register_bundled();
    Install in;
    in.builder_copying("good");
    // The link leads to a module without any defect, so being a link is the only reason left to
    // refuse it.
    if (r.link) {
        const std::string m = in.module();
        make_dirs(m.substr(0, m.rfind('/')));
        const std::string target = in.dir.file("elsewhere.so");
        copy(fixture(r.variant), target);
        ASSERT_EQ(symlink(target.c_str(), m.c_str()), 0);
    } else {
        in.place_cached(r.variant, r.mode);
    }
    // True although the module is about to be refused: being cached says nothing about whether the
    // host will accept it.
    ASSERT_TRUE(psx_bios_module_is_cached(in.image.c_str(), in.exe_dir.c_str()));
    std::string why, out;
    const PsxBiosBackend* b = in.acquire(1, &why, &out);
    ASSERT_NE(b, nullptr) << why << "\n" << out;
    std::string reason = r.reason;
    // The variant's id differs from the host's in one bit (0x10), and both are printed, so the
    // text has to be computed from the value this build uses.
    if (std::string(r.variant) == "bad_rid") {
        char text[128];
        std::snprintf(text, sizeof text, "runtime id %016llx != host %016llx",
                      (unsigned long long)(QUARRIN_OVERLAY_RUNTIME_ID ^ 0x10),
                      (unsigned long long)QUARRIN_OVERLAY_RUNTIME_ID);
        reason = text;
    }
    // The order matters as much as the lines: refusal with its reason, then the build, then the
    // load from the same path.
    EXPECT_TRUE(qtest::in_order(out, {"psx_bios_module: cached module " + in.module() + " rejected: " + reason +
                                          " (rebuilding)\n",
                                      "psx_bios_module: building SCPH5501 backend from " + in.image +
                                          " with gcc (one-time; this can take a while)\n",
                                      "psx_bios_module: loaded " + in.module() + " (SCPH-5501, CRC 8D8CB7E4)\n"}))
        << out;
    EXPECT_TRUE(in.builder_ran());
    EXPECT_EQ(b->image->crc32, kScph5501);
    // The rebuilt module adds one to whatever the refused one did. A 0 in the table means the host
    // turned the file down before running its init, as for a wrong tag, hash, id, export or file
    // mode; the descriptor can be judged only after init.
    EXPECT_EQ(qbm_fixture_inits, r.inits_before_rebuild + 1);
    EXPECT_EQ(qbm_fixture_record_size, 176u);
    // The rebuilt file is the good module, and now the registered one.
    EXPECT_EQ(qtest::read_file(in.module()), qtest::read_file(fixture("good")));
    std::string again;
    // With building forbidden the same back end comes back, as it stayed registered from the first
    // call.
    EXPECT_EQ(in.acquire(0, &again), b);
}

INSTANTIATE_TEST_SUITE_P(
    BiosModule, CachedModule,
    testing::Values(Rejected{"bad_abi", 0644, false, "ABI tag 00020002 != host 00020001", 0},
                    Rejected{"bad_hash", 0644, false, "codegen hash e41c5a9c != host e41c5a9d", 0},
                    Rejected{"bad_rid", 0644, false, "", 0},
                    Rejected{"no_backend", 0644, false, "not a BIOS module (exports missing)", 0},
                    Rejected{"init_refuses", 0644, false, "module init refused the callback tables", 1},
                    Rejected{"incomplete", 0644, false, "module descriptor incomplete", 1},
                    Rejected{"other_image", 0644, false, "module was built from another image (CRC FF3EEB8C)", 1},
                    Rejected{"good", 0664, false, "module file refused: the file is writable by group or others", 0},
                    Rejected{"good", 0644, true, "module file refused: a link", 0}),
    [](const testing::TestParamInfo<Rejected>& i) {
        // Parameter names must be unique and made of letters, digits and underscores. The variant
        // "good" occurs twice, so the mode or the link is added to its name.
        return std::string(i.param.variant) + (i.param.mode != 0644 ? "_group_writable" : "") +
               (i.param.link ? "_link" : "");
    });

TEST(BiosModule, AFileTheLoaderCannotOpenIsRejectedWithItsReason)
{
    register_bundled();
    Install in;
    in.builder_copying("good");
    const std::string m = in.module();
    make_dirs(m.substr(0, m.rfind('/')));
    qtest::write_file(m, std::string(4096, '#'));  // long enough to be read as a header
    chmod(m.c_str(), 0644);
    std::string why, out;
    ASSERT_NE(in.acquire(1, &why, &out), nullptr) << why;
    // The loader's message has a path between these two fragments, so only its start and end are
    // compared.
    EXPECT_TRUE(qtest::in_order(out, {"psx_bios_module: cached module " + m + " rejected: dlopen failed (",
                                      "invalid ELF header) (rebuilding)\n", "psx_bios_module: loaded " + m}))
        << out;
}

TEST(BiosModule, ADescriptorNameAnotherLibraryWasLoadedUnderIsNotReused)
{
    // Another library loaded earlier through /proc/self/fd/N, its descriptor
    // closed since: the module opened next gets that number, and the dynamic
    // loader would take the name for the library it already holds.
    register_bundled();
    qtest::TempDir others;
    std::vector<int> fds;
    std::vector<void*> handles;
    // All sixteen stay open together, so they occupy sixteen different descriptor numbers and the
    // loader remembers a name for each.
    for (int k = 0; k < 16; k++) {  // distinct files: the loader also knows a file by its identity
        const std::string copy_k = others.file("other" + std::to_string(k) + ".so");
        copy(fixture("bad_abi"), copy_k);
        fds.push_back(open(copy_k.c_str(), O_RDONLY));
        ASSERT_GE(fds.back(), 0);
        const std::string name = "/proc/self/fd/" + std::to_string(fds.back());
        handles.push_back(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(handles.back(), nullptr) << dlerror();
    }
    // Frees the numbers while the handles stay loaded. A new file gets the lowest free number, so
    // the module's descriptor falls on a name the loader still knows.
    for (int fd : fds) close(fd);
    Install in;
    in.place_cached("good");
    std::string why, out;
    const PsxBiosBackend* b = in.acquire(0, &why, &out);
    ASSERT_NE(b, nullptr) << why << "\n" << out;
    // Exactly one init shows that the good module itself was loaded; the bad_abi copies are
    // refused before init and would not count.
    EXPECT_EQ(qbm_fixture_inits, 1);
    for (void* h : handles) dlclose(h);
}

TEST(BiosModule, AFullRegistryRefusesTheModule)
{
    register_bundled();
    // Has a CRC of its own, so the player's image is not found in the registry and the module
    // really has to be loaded.
    static const PsxBiosImage image = {0, 0, 0, 0, 0, 0x80000, 0x1234u, 0, "", "OTHER", 0};
    static PsxBiosBackend others[PSX_BIOS_REGISTRY_MAX];
    for (PsxBiosBackend& b : others) {
        b = {&image, QFIX_psx_dispatch, QFIX_psx_dispatch_call, nullptr, 0, nullptr, 0};
        // One more is offered than fits, since the bundled back end already holds a slot. The
        // result is ignored and the count is asserted after the loop.
        psx_bios_register(&b);
    }
    ASSERT_EQ(psx_bios_registry_count, (uint32_t)PSX_BIOS_REGISTRY_MAX);
    Install in;
    in.builder_copying("good");
    in.place_cached("good");
    std::string why, out;
    EXPECT_EQ(in.acquire(1, &why, &out), nullptr);
    // A rebuild cannot cure this reason: the cached module is refused, the new one is built and
    // refused in the same way, and the caller gets the second refusal.
    EXPECT_EQ(why, "freshly built module rejected: backend registry full");
    EXPECT_NE(out.find("cached module " + in.module() + " rejected: backend registry full (rebuilding)"),
              std::string::npos)
        << out;
}

TEST(BiosModule, ACachedModuleLoadsWithoutBuilding)
{
    register_bundled();
    Install in;
    in.place_cached("good");
    std::string why, out;
    const PsxBiosBackend* b = in.acquire(0, &why, &out);
    ASSERT_NE(b, nullptr) << why;
    // Compared as a whole, so any line about a refusal or a build would fail the test.
    EXPECT_EQ(out, "psx_bios_module: loaded " + in.module() + " (SCPH-5501, CRC 8D8CB7E4)\n");
    // The last message is the printed line without its prefix and newline.
    EXPECT_STREQ(psx_bios_module_last_message(), ("loaded " + in.module() + " (SCPH-5501, CRC 8D8CB7E4)").c_str());
    EXPECT_EQ(qbm_fixture_inits, 1);
}

TEST(BiosModule, BuildsThatFail)
{
    register_bundled();
    // Neither sign of success is enough alone: a good file with exit status 1 is dropped, and
    // status 0 with the published line but no file fails too. A process killed by signal 9 is
    // reported as 128 + 9 = 137. A new module goes through the same checks as a cached one, and is
    // not built a second time.
    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"published but exit 1",
         "/bin/cp '" + fixture("good") + "' \"$out\"\necho \"PSX_BIOS_MODULE_PUBLISHED $out\"\nexit 1",
         "bios_module_build.py exited 1 (see log above)"},
        {"exit 0 without the file", "echo \"PSX_BIOS_MODULE_PUBLISHED $out\"\nexit 0",
         "builder reported success but wrote no module"},
        {"killed", "kill -9 $$", "bios_module_build.py exited 137 (see log above)"},
        {"fresh module refused", "/bin/cp '" + fixture("bad_abi") + "' \"$out\"\nexit 0",
         "freshly built module rejected: ABI tag 00020002 != host 00020001"},
        {"fresh module of another image", "/bin/cp '" + fixture("other_image") + "' \"$out\"\nexit 0",
         "freshly built module rejected: module was built from another image (CRC FF3EEB8C)"},
    };
    for (const Case& c : cases) {
        Install in;
        in.toolchain(c.body);
        std::string why, out;
        EXPECT_EQ(in.acquire(1, &why, &out), nullptr) << c.name;
        EXPECT_EQ(why, c.reason) << c.name << "\n" << out;
        EXPECT_TRUE(in.builder_ran()) << c.name;
    }
}

TEST(BiosModule, TheBuilderGetsItsArgumentsInOrder)
{
    register_bundled();
    Install in;
    in.builder_copying("good");
    std::string why, out;
    ASSERT_NE(in.acquire(1, &why, &out), nullptr) << why;
    // The script records its arguments without the interpreter, so the list starts with the Python
    // file. The flavor and the platform are the ones that also appear in the cache path.
    const std::vector<std::string> want = {in.tc + "/bios_module_build.py",
                                           "--dump", in.image,
                                           "--toolchain", in.tc,
                                           "--stem", "SCPH5501",
                                           "--out", in.module(),
                                           "--flavor", "2",
                                           "--arch-abi", QUARRIN_HOST_PLATFORM_TAG,
                                           "--compiler", "gcc"};
    EXPECT_EQ(in.builder_argv(), want);
    // Printed as typed, paths quoted; the image path with its blank is one argument.
    const std::string cmd = "psx_bios_module: \"" + in.tc + "/python/python3\" \"" + in.tc +
                            "/bios_module_build.py\" --dump \"" + in.image + "\" --toolchain \"" + in.tc +
                            "\" --stem SCPH5501 --out \"" + in.module() +
                            "\" --flavor 2 --arch-abi linux-x64 --compiler gcc\n";
    EXPECT_NE(out.find(cmd), std::string::npos) << out;
    // The folders made for the module are private.
    struct stat st;
    // The innermost and the outermost folder are both checked, so the mode has to hold for the
    // whole chain and not just its last part.
    const std::string folder = in.module().substr(0, in.module().rfind('/'));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((in.exe_dir + "/cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Adds levels of 200 characters each, a slash and 199 times one letter that advances per level. A
// single name stays under the usual limit of 255 and the folders are made one at a time, so only
// the total grows.
std::string nested(const std::string& base, int levels, char c)
{
    std::string d = base;
    for (int k = 0; k < levels; k++) {
        d += "/" + std::string(199, (char)(c + k));
        mkdir(d.c_str(), 0700);
    }
    return d;
}

TEST(BiosModule, ACommandOverTheLimitIsNotRun)
{
    register_bundled();
    // The executable folder (four times in the command) and the image path
    // together pass 6,143 characters, while the cache path and each file
    // path stay short enough to use.
    Install in;
    // Five levels add 1,000 characters and count four times; the image path adds 2,800 and its
    // file name. That is over 6,800 before the temporary folder and the options.
    in.exe_dir = nested(in.dir.path(), 5, 'a');
    // Has to follow exe_dir, or the attempt would end earlier for want of a toolchain.
    in.tc = in.exe_dir + "/overlay_toolchain";
    in.builder_copying("good");
    in.image = nested(in.dir.path(), 14, 'k') + "/bios.bin";
    qtest::write_file(in.image, image_bytes(kScph5501));
    std::string why;
    EXPECT_EQ(in.acquire(1, &why), nullptr);
    EXPECT_EQ(why, "build command too long");
    EXPECT_FALSE(in.builder_ran());
}

TEST(BiosModule, ProgressFollowsTheBuildersLines)
{
    register_bundled();
    std::vector<std::pair<float, std::string>> seen;
    psx_bios_module_set_progress(
        [](void* ctx, float f, const char* text) {
            // The text is stored as a string of its own, so the entry stays valid whatever happens
            // to the buffer after the call.
            static_cast<std::vector<std::pair<float, std::string>>*>(ctx)->emplace_back(f, text);
        },
        &seen);
    Install in;
    // One line of 2,100 characters, longer than the host reads at once. It arrives in pieces of
    // 1,023, 1,023 and 54 characters, and the text handed to the callback is cut at 199.
    const std::string a(1023, 'A'), b(1023, 'B'), c(54, 'C');
    // Covers the ways a line can look: leading blanks, empty or blank lines, a carriage return
    // before the newline, a line on standard error and a last line without a newline.
    in.toolchain("echo '   dump: SCPH5501, 524288 bytes'\necho 'emit: 912 functions'\n"
                 "echo 'warning: opcode 0x2F at bfc00010'\necho\necho '   '\n"
                 "printf 'compile: part 1 of 4\\r\\n'\necho 'a line of its own'\n"
                 "echo 'self-check: exports present' >&2\necho '" + a + b + c + "'\n"
                 "/bin/cp '" + fixture("good") + "' \"$out\"\nprintf 'PSX_BIOS_MODULE_PUBLISHED %s' \"$out\"\nexit 0");
    std::string why, out;
    ASSERT_NE(in.acquire(1, &why, &out), nullptr) << why;
    // The prefixes dump, emit, compile and self-check each move the bar to a fixed fraction. Other
    // text is passed on with -1, meaning no new fraction, while warnings and blank lines produce
    // no entry.
    const std::vector<std::pair<float, std::string>> want = {
        {0.02f, "Starting the BIOS build\xE2\x80\xA6"},
        {0.05f, "dump: SCPH5501, 524288 bytes"},
        {0.15f, "Recompiling your BIOS image\xE2\x80\xA6"},
        {0.30f, "Compiling the BIOS backend (this is the long step)\xE2\x80\xA6"},
        {-1.0f, "a line of its own"},
        {0.90f, "Checking the built backend\xE2\x80\xA6"},
        {-1.0f, std::string(199, 'A')},
        {-1.0f, std::string(199, 'B')},
        {-1.0f, c},
        {1.0f, "BIOS backend ready."},
    };
    EXPECT_EQ(seen, want);
    // Everything the builder wrote is echoed, the ignored lines too.
    EXPECT_NE(out.find("warning: opcode 0x2F at bfc00010\n"), std::string::npos);
    EXPECT_NE(out.find(a + b + c + "\n"), std::string::npos);
    // The vector is about to go out of scope, so the host must not keep its address.
    psx_bios_module_set_progress(nullptr, nullptr);
}

TEST(BiosModule, TheCompilerComesFromTheToolchainOrThePath)
{
    register_bundled();
    // No compiler on PATH (asked once per process, so set before the first probe).
    qtest::TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    Install in;
    in.builder_copying("good");
    EXPECT_FALSE(psx_bios_module_supported(in.exe_dir.c_str()));
    std::string why;
    // A missing compiler gives the same reason as a missing toolchain, although the toolchain is
    // there.
    EXPECT_EQ(in.acquire(1, &why), nullptr);
    EXPECT_EQ(why, "no overlay toolchain beside the executable (or no compiler)");

    // tcc in the toolchain.
    make_dirs(in.tc + "/tcc");
    qtest::write_file(in.tc + "/tcc/tcc", "");
    // Turns true in the same process: the search of PATH is remembered, but the toolchain folder
    // is looked at again.
    EXPECT_TRUE(psx_bios_module_supported(in.exe_dir.c_str()));
    // compiler.txt naming an existing compiler wins, its line trimmed.
    const std::string gxx = in.dir.file("my-g++");
    qtest::write_file(gxx, "");
    // Trailing blanks and the carriage return must not become part of the path, and only the first
    // line counts.
    qtest::write_file(in.tc + "/compiler.txt", gxx + "  \r\nignored second line\n");
    // The mode is part of the case: writable by others, the file would be ignored, as
    // ASharedCompilerFileIsIgnored shows.
    chmod((in.tc + "/compiler.txt").c_str(), 0644);
    std::string out;
    ASSERT_NE(in.acquire(1, &why, &out), nullptr) << why;
    std::vector<std::string> argv = in.builder_argv();
    // Stops here if there are too few arguments, because the next check steps back four places
    // from the end.
    ASSERT_GE(argv.size(), 4u);
    // The name after --compiler is the kind of compiler, and --gcc carries the program itself,
    // whatever its file is called.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
              (std::vector<std::string>{"--compiler", "gcc", "--gcc", gxx}));
    EXPECT_NE(out.find(" with gcc (one-time"), std::string::npos);
}

TEST(BiosModule, ASharedCompilerFileIsIgnored)
{
    register_bundled();
    qtest::TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    Install in;
    in.builder_copying("good");
    make_dirs(in.tc + "/tcc");
    qtest::write_file(in.tc + "/tcc/tcc", "");
    const std::string gxx = in.dir.file("my-g++");
    qtest::write_file(gxx, "");
    qtest::write_file(in.tc + "/compiler.txt", gxx + "\n");
    // Anyone could have changed it: the program it names is never run.
    chmod((in.tc + "/compiler.txt").c_str(), 0666);
    std::string why, out;
    // The warning goes to standard error, which is captured separately from the standard output
    // that acquire captures inside.
    testing::internal::CaptureStderr();
    ASSERT_NE(in.acquire(1, &why, &out), nullptr) << why;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("compiler.txt ignored: it or its folder can be changed by another user"), std::string::npos)
        << err;
    std::vector<std::string> argv = in.builder_argv();
    ASSERT_GE(argv.size(), 4u);
    // With the named compiler ignored the choice falls to the toolchain's tcc, and the build still
    // succeeds.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
              (std::vector<std::string>{"--compiler", "tcc", "--tcc", in.tc + "/tcc/tcc"}));
    EXPECT_NE(out.find(" with tcc (one-time"), std::string::npos);
}

TEST(BiosModule, LoadingAFileOutsideTheCacheIsRefused)
{
    register_bundled();
    char why[256] = {};
    EXPECT_EQ(psx_bios_module_load("/nonexistent/x.so", why, sizeof why), nullptr);
    EXPECT_STREQ(why, "module file missing");
    qtest::TempDir t;
    // The same file that loads without trouble from the cache, so its place is what the host
    // objects to.
    copy(fixture("good"), t.file("m.so"));
    EXPECT_EQ(psx_bios_module_load(t.file("m.so").c_str(), why, sizeof why), nullptr);
    // This program's folder has no cache at all; either way nothing of the file runs.
    EXPECT_EQ(std::string(why).rfind("module file refused: ", 0), 0u) << why;
    EXPECT_EQ(qbm_fixture_inits, 0);
}

}  // namespace

#ifdef QBM_REAL_DIR
// --- The real builder on our own BIOS forged to SCPH-5501's CRC-32 ---

#include <chrono>
#include <thread>

#include "tests/kit/child_process.h"

namespace {

using namespace std::chrono_literals;

// Serves as the executable folder of a build made before these tests run: it holds the log, the
// toolchain and the module in its cache.
const std::string kReal = QBM_REAL_DIR;
const std::string kForged = std::string(QBM_IMAGE_DIR) + "/SCPH5501.bin";

// The tests below load this module or copy it into another folder's cache, so the real build is
// not repeated for each of them.
std::string real_module()
{
    char p[1400];
    EXPECT_TRUE(psx_bios_module_cache_path(p, sizeof p, kReal.c_str(), "SCPH5501", kScph5501));
    return p;
}

TEST(BiosModuleRealBuild, TheLogShowsEveryStepOfTheBuild)
{
    // The log is read, not produced, here. Its progress lines let the callback's steps be checked
    // in order among the builder's own output.
    const std::string log = qtest::read_file(kReal + "/build.log");
    const std::string tc = kReal + "/overlay_toolchain";
    EXPECT_TRUE(qtest::in_order(
        log, {"psx_bios_module: building SCPH5501 backend from " + kForged +
                  " with gcc (one-time; this can take a while)\n",
              "progress 0.02 Starting the BIOS build\xE2\x80\xA6\n",
              "psx_bios_module: \"" + tc + "/python/python3\" \"" + tc + "/bios_module_build.py\" --dump \"" +
                  kForged + "\" --toolchain \"" + tc + "\" --stem SCPH5501 --out \"" + real_module() +
                  "\" --flavor 2 --arch-abi linux-x64 --compiler gcc --gcc \"" + tc + "/quick-c++\"\n",
              "dump: SCPH-5501 (SCPH5501), 524288 bytes, CRC 8D8CB7E4\n",
              "progress 0.05 dump: SCPH-5501 (SCPH5501), 524288 bytes, CRC 8D8CB7E4\n", "emit: ",
              "progress 0.15 Recompiling your BIOS image\xE2\x80\xA6\n", "compile: ",
              "progress 0.30 Compiling the BIOS backend (this is the long step)\xE2\x80\xA6\n", "self-check: 5 exports, ",
              "progress 0.90 Checking the built backend\xE2\x80\xA6\n", "PSX_BIOS_MODULE_PUBLISHED " + real_module() + "\n",
              "progress 1.00 BIOS backend ready.\n",
              "psx_bios_module: loaded " + real_module() + " (SCPH-5501, CRC 8D8CB7E4)\n", "acquired SCPH-5501"}))
        << log;
    struct stat st;
    ASSERT_EQ(stat(real_module().c_str(), &st), 0);
    // Readable by everyone but writable by the owner alone, which is the condition for the host to
    // load it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(BiosModuleRealBuild, TheModuleDescribesTheImageItWasBuiltFrom)
{
    register_bundled();
    char why[256] = {};
    testing::internal::CaptureStdout();
    // Building is forbidden, so the result can only be the module already in the cache.
    const PsxBiosBackend* b = psx_bios_module_acquire(kForged.c_str(), kReal.c_str(), 0, why, sizeof why);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(b, nullptr) << why;
    EXPECT_EQ(out, "psx_bios_module: loaded " + real_module() + " (SCPH-5501, CRC 8D8CB7E4)\n");
    EXPECT_STREQ(b->image->image_id, "SCPH-5501");
    EXPECT_EQ(b->image->crc32, kScph5501);
    EXPECT_EQ(b->image->size, 524288u);
    EXPECT_EQ(b->image->bundled, 0u);
    EXPECT_EQ(b->image->kbless_ram_lo, 0x500u);
    EXPECT_EQ(b->image->shell_entry_phys, 0x30000u);
    // A lower bound on purpose, as the exact number depends on the BIOS that was translated.
    EXPECT_GT(b->kernel_body_count, 100u);
    EXPECT_EQ(psx_bios_find("SCPH-5501"), b);
}

// Frame-exact: psx-run boots the demo through the module and through the
// bundled BIOS the module was translated from; after 300 frames the picture,
// the registers and the guest time are the same.
TEST(BiosModuleRealBuild, TheDemoShowsTheBundledBiosPictureFrameForFrame)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    qtest::TempDir t;
    // The program is installed in the temporary folder because the module cache is looked up
    // beside the executable; the module is then copied there.
    const std::string run = qtest::install_program(qtest::tool_path("psx-run"), t.path());
    char p[1400];
    ASSERT_TRUE(psx_bios_module_cache_path(p, sizeof p, t.path().c_str(), "SCPH5501", kScph5501));
    const std::string module = p;
    make_dirs(module.substr(0, module.rfind('/')));
    copy(real_module(), module);
    const std::string demo = qtest::guest_path("demo.exe");
    const qtest::RunResult a = qtest::run_program(
        run, {"--bios", kForged, "--frames", "300", "--regs", "--screenshot", t.file("module.png"), demo});
    const qtest::RunResult b = qtest::run_program(
        run, {"--bios", qtest::built("bios/openbios.bin"), "--frames", "300", "--regs", "--screenshot",
              t.file("bundled.png"), demo});
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_NE(a.output.find("psx_bios_module: loaded " + module + " (SCPH-5501, CRC 8D8CB7E4)\n"), std::string::npos)
        << a.output;
    // Compares from the closing line onward, leaving out the load messages and paths that must
    // differ. If that line were absent, substr would throw and the test would fail.
    auto tail = [](const std::string& out) { return out.substr(out.find("psx-run: frame budget spent")); };
    EXPECT_EQ(tail(a.output), tail(b.output));
    const std::string shot = qtest::read_file(t.file("module.png"));
    // Rules out two pictures that are equal only because both are missing or nearly empty.
    EXPECT_GT(shot.size(), 10000u);
    // Compared inside EXPECT_TRUE so that a failure does not print the image bytes.
    EXPECT_TRUE(shot == qtest::read_file(t.file("bundled.png"))) << "the pictures differ";
}

// The program, installed with that toolchain beside it, and the player's image.
struct ProgramRun {
    // Stays at -1 when the program never started or never reached the BIOS, so such a run cannot
    // be taken for a normal exit.
    int status = -1;
    std::string out;
};

// Headless runs are unpaced; a loaded machine or a sanitizer build may need
// longer to reach the game, so a run that has not started it is made again
// with a longer wait.
ProgramRun run_demo(qtest::DemoInstall& in, const std::vector<std::string>& args)
{
    ProgramRun r;
    // Each wait starts a new process and counts from the moment the BIOS begins to run. After the
    // second one the result is returned either way, and the caller's check for the game's start
    // decides.
    for (auto wait : {4s, 15s}) {
        qtest::Child run;
        if (!run.start(args, {"DISPLAY=", "SDL_AUDIODRIVER=dummy"}, in.dir.path(), in.dir.file("out.log"))) {
            // Records the failure without leaving the test, so callers look at HasFailure before
            // they use the result.
            ADD_FAILURE() << "the program did not start";
            return r;
        }
        if (!run.wait_for("quarrin runtime: executing from PC=0xBFC00000", 60s)) {
            ADD_FAILURE() << run.output();
            return r;
        }
        std::this_thread::sleep_for(wait);
        r.status = run.terminate(30s);
        r.out = run.output();
        if (r.out.find(", game started, ") != std::string::npos) break;
    }
    return r;
}

void install_toolchain(qtest::DemoInstall& in, const std::string& toolchain)
{
    // A link to the folder is enough, so the toolchain is not copied for each installation.
    ASSERT_EQ(symlink(toolchain.c_str(), in.dir.file("overlay_toolchain").c_str()), 0);
}

TEST(BiosModuleRealBuild, TheProgramBootsTheDemoThroughTheModule)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    qtest::DemoInstall in;
    install_toolchain(in, kReal + "/overlay_toolchain");
    // The module built once is in this copy's cache: no second build.
    char p[1400];
    ASSERT_TRUE(psx_bios_module_cache_path(p, sizeof p, in.dir.path().c_str(), "SCPH5501", kScph5501));
    const std::string module = p;
    make_dirs(module.substr(0, module.rfind('/')));
    copy(real_module(), module);

    const ProgramRun r = run_demo(in, {in.exe, "--headless", "--bios", kForged});
    // The run already reported why it failed; checking an empty output would only add noise.
    if (HasFailure()) return;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(qtest::in_order(r.out, {"psx_bios_module: loaded " + module + " (SCPH-5501, CRC 8D8CB7E4)\n",
                                        "quarrin runtime: loading BIOS from " + kForged, "image=SCPH-5501",
                                        "quarrin runtime: executing from PC=0xBFC00000", ", game started, "}))
        << r.out;
    // Loading the copied module has to be enough, so no build line may appear even though a
    // toolchain is present.
    EXPECT_EQ(r.out.find("psx_bios_module: building"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("top-level dispatch returned"), std::string::npos) << r.out;
}

TEST(BiosModuleRealBuild, WithoutAProfileTheBundledBiosRunsTheDemo)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    qtest::DemoInstall in;
    // The program's own toolchain: it ships no layout profile for any console image.
    install_toolchain(in, QBM_TOOLCHAIN_DIR);
    // The builder runs and exits with 1, and the program is expected to carry on with its bundled
    // image and still reach the game.
    const ProgramRun r = run_demo(in, {in.exe, "--headless", "--bios", kForged});
    if (HasFailure()) return;
    EXPECT_EQ(r.status, 0) << r.out;
    // The order shows the whole fallback: the attempt, the builder's own reason, the message to
    // the player, and only then the bundled BIOS being loaded and started.
    EXPECT_TRUE(qtest::in_order(
        r.out, {"psx_bios_module: building SCPH5501 backend from " + kForged + " with gcc",
                "dump: no layout profile for SCPH5501 in " + in.dir.file("overlay_toolchain") + "\n",
                "Could not build a backend for this BIOS: bios_module_build.py exited 1 (see log above)",
                "quarrin runtime: loading BIOS from " + in.dir.file("bios/openbios.bin"), "image=OPENBIOS",
                "quarrin runtime: executing from PC=0xBFC00000", ", game started, "}))
        << r.out;
}

}  // namespace
#endif
