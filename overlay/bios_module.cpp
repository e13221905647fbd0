// BIOS back-end modules: identify the player's image, find its module in the
// cache or have the toolchain's builder make it, then check the library
// before anything of it runs and register the back end it describes.
//
// The module is native code run in this process, so the file is opened by a
// walk from the canonical cache root (no links, this user's folders and file,
// nothing writable by others) and that checked descriptor is what gets
// loaded. A module's image must be the player's: one built from another dump
// would run its translation against bytes it was not made from.
#include "overlay/bios_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "cdrom/crc32.h"
#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "overlay/autocompile.h"
#include "overlay/loader_internal.h"
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "platform/child_process.h"
#include "platform/exe_path.h"
#include "platform/host.h"
#include "platform/private_folder.h"
#include "runtime/bios_hle.h"
#include "runtime/dirty_ram.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/game_code.h"
#include "runtime/memory.h"
#include "runtime/traps.h"

// The two leading 32-bit words take 8 bytes and the 21 pointers after them 8 bytes each: 8 + 168 =
// 176. Modules are compiled against this layout, so a field added, removed or moved shifts what a
// built module reads.
static_assert(sizeof(BiosModuleHostCallbacks) == 176, "the host record is 176 bytes");

namespace {

// The identifier goes into the cache file name and the builder's --stem, the display form goes to
// callers. A match needs both crc and size.
struct KnownImage {
    const char* identifier;
    const char* display;
    uint32_t crc;
    uint32_t size;
};

// An image absent from this table is turned away by psx_bios_module_acquire before the registry,
// the cache or the builder is looked at.
const KnownImage kKnown[] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, PSX_BIOS_MODULE_SIZE},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, PSX_BIOS_MODULE_SIZE},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, PSX_BIOS_MODULE_SIZE},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, PSX_BIOS_MODULE_SIZE},
};

// 8,388,608 bytes. It bounds the buffer read_identity allocates; a file between 524,288 bytes and
// this limit is still read, then fails the table lookup.
constexpr uint64_t kMaxImageBytes = 8u << 20;
// Measured on the quoted log text, not on the argv, and the limit itself is refused, so the
// longest accepted text has 6,143 characters.
constexpr size_t kCommandLimit = 6144;
constexpr size_t kPathLimit = 1400;

// Empty until the first note. Later notes overwrite it in place, so the pointer
// psx_bios_module_last_message returns stays valid while its text changes.
char s_last[512];
PsxBiosModuleProgressFn s_progress = nullptr;
void* s_progress_ctx = nullptr;

// Formats into s_last first and prints from there, so log and stored message are cut alike at 511
// characters. An argument must not point into s_last, which is being written while the arguments
// are read.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_last, sizeof s_last, fmt, ap);
    va_end(ap);
    std::printf("psx_bios_module: %s\n", s_last);
    std::fflush(stdout);
}

// A null or zero-sized buffer drops the message, so callers of the public functions may pass no
// error buffer. A longer text is cut and still terminated.
void reason(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void reason(char* out, size_t size, const char* fmt, ...)
{
    if (!out || !size) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

void progress(float fraction, const char* text)
{
    if (s_progress) s_progress(s_progress_ctx, fraction, text);
}

// The result points into the static table and stays valid for the life of the process.
const KnownImage* known_image(uint32_t crc, uint64_t size)
{
    for (const KnownImage& k : kKnown)
        if (k.crc == crc && k.size == size) return &k;
    return nullptr;
}

// The whole file's size and CRC-32 (files of 1 byte to 8 MiB).
bool read_identity(const char* path, uint64_t* size, uint32_t* crc)
{
    if (!path) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    struct stat st;
    // The open stream is examined rather than the path, so type and size belong to the file that
    // is read. A size below 1 is refused before the unsigned cast, which would turn a negative one
    // into a huge number.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || (uint64_t)st.st_size > kMaxImageBytes) {
        std::fclose(f);
        return false;
    }
    std::vector<unsigned char> bytes((size_t)st.st_size);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // A short read, say from a file that shrank meanwhile, counts as failure. Size and CRC are
    // written after this point, so a failed call leaves the caller's values alone.
    if (got != bytes.size()) return false;
    *size = bytes.size();
    *crc = crc32_compute(bytes.data(), bytes.size());
    return true;
}

// Follows links and reports any stat error as false. It is an existence test for messages and
// choices; the strict check of a module file is the open in load_checked.
bool regular_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


// tcc holds the path where tcc would be, even when it is absent, so tcc_present has to be asked.
// use_gcc with an empty gcc means a compiler was found on PATH, and build_module then passes no
// --gcc.
struct Toolchain {
    std::string folder, python, script, recompiler, tcc, gcc;
    bool tcc_present = false;
    bool use_gcc = false;
};

// The order of preference is the compiler named in compiler.txt, then one on PATH, then the
// toolchain's own tcc. With neither of the first two and tcc present it returns true with use_gcc
// false; without tcc it returns false.
bool probe_toolchain(const char* exe_dir, Toolchain* tc)
{
    if (!exe_dir || !*exe_dir) return false;
    tc->folder = std::string(exe_dir) + "/overlay_toolchain";
    tc->python = tc->folder + "/python/python3";
    tc->script = tc->folder + "/bios_module_build.py";
    tc->recompiler = tc->folder + "/quarrin-bios";
    tc->tcc = tc->folder + "/tcc/tcc";
    // These three are needed whichever compiler is used. A missing tcc is merely recorded, because
    // gcc can take its place.
    if (!regular_file(tc->python) || !regular_file(tc->script) || !regular_file(tc->recompiler)) return false;
    tc->tcc_present = regular_file(tc->tcc);
    // Without this, a struct probed twice would keep the compiler path of the earlier probe.
    tc->gcc.clear();
    const std::string compiler_file = tc->folder + "/compiler.txt";
    if (FILE* f = std::fopen(compiler_file.c_str(), "r")) {
        // Zeroed so that the strlen below is defined when the file is empty and fgets stores
        // nothing.
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // Trailing blanks and line ends go, so "/usr/bin/g++ \r\n" becomes "/usr/bin/g++". Leading
        // blanks stay part of the path.
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' || line[n - 1] == '\n'))
            line[--n] = 0;
        std::string why;
        if (read && n > 0 && regular_file(line)) {
            // The line names a program that the build will run, so the file holding it must pass
            // this check first. A refusal is reported and the choice falls through to PATH and
            // tcc.
            if (Quarrin::is_trusted_text_file(compiler_file, &why))
                tc->gcc = line;
            else
                std::fprintf(stderr, "quarrin: %s ignored: %s\n", compiler_file.c_str(), why.c_str());
        }
    }
    if (!tc->gcc.empty()) {
        tc->use_gcc = true;
        return true;
    }
    tc->use_gcc = autocompile_toolchain_available() != 0;
    return tc->use_gcc || tc->tcc_present;
}

// --- running the builder ---

void report_line(const char* raw)
{
    while (*raw == ' ' || *raw == '\t') raw++;
    // Dropped from the progress display alone: run_command has already echoed the raw output.
    if (!*raw || std::strstr(raw, "opcode 0x2F")) return;
    char line[200];
    std::snprintf(line, sizeof line, "%s", raw);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
    // A line holding just "\r" passes the blank test above and becomes empty here.
    if (!n) return;
    struct Step {
        const char* prefix;
        float fraction;
        const char* text;  // null: the line itself
    };
    // Tried in order against the line with its leading blanks removed. "compile: x" gives 0.30 and
    // the fixed text, while a "dump:" line is shown as it stands.
    static const Step kSteps[] = {
        {"dump:", 0.05f, nullptr},
        {"emit:", 0.15f, "Recompiling your BIOS image\xE2\x80\xA6"},
        {"compile:", 0.30f, "Compiling the BIOS backend (this is the long step)\xE2\x80\xA6"},
        {"self-check:", 0.90f, "Checking the built backend\xE2\x80\xA6"},
        {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
    };
    for (const Step& s : kSteps)
        if (std::strncmp(line, s.prefix, std::strlen(s.prefix)) == 0) {
            progress(s.fraction, s.text ? s.text : line);
            return;
        }
    // No step matched: -1 changes the text and leaves the bar where it is.
    progress(-1.0f, line);
}

// The builder's output is echoed and fed line by line to the progress (a
// line is cut every 1,023 characters). Its exit code; -1 when it cannot start.
int run_command(const std::vector<std::string>& argv)
{
    Quarrin::ChildProcess child;
    Quarrin::ChildOptions opts;
    opts.inherit_stdin = true;
    std::string why;
    if (!child.start(argv, opts, &why)) {
        std::fprintf(stderr, "psx_bios_module: %s\n", why.c_str());
        return -1;
    }
    char block[511];
    char line[1024];
    // Characters gathered for the current line. It outlives a single read, since a line can span
    // several 511-byte blocks.
    size_t n = 0;
    bool exited = false;
    for (;;) {
        // A grandchild that keeps the pipe open must not hold start-up once
        // the builder itself has ended: after its exit, read only what is there.
        const long got = child.read_output(block, sizeof block, -1, exited ? 0 : 200);
        // Zero ends the output. A negative result brought no bytes: while the builder runs, its
        // exit is polled and reading goes on; once it has exited, the first such result ends the
        // loop, after what was left in the pipe has been drained.
        if (got == 0) break;
        if (got < 0) {
            if (exited) break;
            exited = child.poll_exit();
            continue;
        }
        std::fwrite(block, 1, (size_t)got, stdout);
        std::fflush(stdout);
        for (long i = 0; i < got; i++) {
            if (block[i] == '\n') {
                line[n] = 0;
                report_line(line);
                n = 0;
                continue;
            }
            line[n++] = block[i];
            // Leaves one byte for the terminator. A 1,500-character line is reported as 1,023 and
            // then 477 characters; one of exactly 1,023 is followed by an empty report, which
            // report_line drops.
            if (n == sizeof line - 1) {
                line[n] = 0;
                report_line(line);
                n = 0;
            }
        }
    }
    // The last line may end without a newline and would otherwise be lost.
    if (n) {
        line[n] = 0;
        report_line(line);
    }
    // Closed before the wait, so that a child still writing cannot hang on a full pipe nobody
    // reads while we wait for its exit.
    child.close_output();
    const int code = child.wait();
    child.kill_group(0);  // whatever it left behind
    return code;
}

// For the log text alone. The argv carries the bare argument, since no shell splits it and a path
// with spaces needs no quotes.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Succeeds when the builder exits 0 and the file is there. The module is not opened here: its
// content is judged by the load_checked call that follows in psx_bios_module_acquire.
bool build_module(const Toolchain& tc, const char* bios_path, const KnownImage& img, const std::string& module_path,
                  char* error, size_t error_size)
{
    // The argv, and its text as it would be typed (paths quoted) for the log.
    std::vector<std::string> argv;
    std::string text;
    // Keeps argv and log text in step. The separator is decided before the push, so the first
    // argument gets no leading space.
    auto add = [&](const std::string& arg, bool quote) {
        if (!argv.empty()) text += ' ';
        text += quote ? quoted(arg) : arg;
        argv.push_back(arg);
    };
    add(tc.python, true);
    add(tc.script, true);
    // Each entry is an option, its value and whether the value is quoted in the log. The
    // --compiler value must agree with the --tcc or --gcc option added below, and both follow
    // use_gcc.
    for (const auto& [opt, value, quote] : {std::tuple<const char*, std::string, bool>{"--dump", bios_path, true},
                                             {"--toolchain", tc.folder, true},
                                             {"--stem", img.identifier, false},
                                             {"--out", module_path, true},
                                             {"--flavor", "2", false},
                                             {"--arch-abi", QUARRIN_HOST_PLATFORM_TAG, false},
                                             {"--compiler", tc.use_gcc ? "gcc" : "tcc", false}}) {
        add(opt, false);
        add(value, quote);
    }
    if (!tc.use_gcc) {
        add("--tcc", false);
        add(tc.tcc, true);
    } else if (!tc.gcc.empty()) {
        add("--gcc", false);
        add(tc.gcc, true);
    }
    if (text.size() >= kCommandLimit) {
        reason(error, error_size, "build command too long");
        return false;
    }
    const char* compiler = tc.use_gcc ? "gcc" : "tcc";
    note("building %s backend from %s with %s (one-time; this can take a while)", img.identifier, bios_path, compiler);
    // Below the 0.05 of the first builder step, so the bar moves forward from here.
    progress(0.02f, "Starting the BIOS build\xE2\x80\xA6");
    std::printf("psx_bios_module: %s\n", text.c_str());
    std::fflush(stdout);
    const int code = run_command(argv);
    // A builder that could not start arrives here too, as code -1.
    if (code != 0) {
        reason(error, error_size, "bios_module_build.py exited %d (see log above)", code);
        return false;
    }
    if (!regular_file(module_path)) {
        reason(error, error_size, "builder reported success but wrote no module");
        return false;
    }
    return true;
}

// --- loading ---

// Creates each missing folder from <exe dir>/cache down to the module's, 0700.
bool make_cache_dirs(const std::string& exe_dir, const std::string& module_path)
{
    // module_path must begin with exe_dir and a slash. With "/opt/q" the search starts at 7 and
    // finds the slash at 12, giving "/opt/q/cache", then the one at 17, giving
    // "/opt/q/cache/bios". The file name has no slash after it, so no folder of that name is made.
    size_t pos = exe_dir.size();
    for (;;) {
        const size_t slash = module_path.find('/', pos + 1);
        if (slash == std::string::npos) return true;
        const std::string dir = module_path.substr(0, slash);
        // A folder that exists keeps its mode. The caller puts errno in its message, so nothing
        // that changes it may run after a failure here.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = slash;
    }
}

// The identity of the player's image, which the module's own descriptor has to repeat. A null
// pointer in its place skips that comparison.
struct Expect {
    uint64_t size;
    uint32_t crc;
};

// Each step relies on the one before: the file is checked before dlopen, which runs a library's
// constructors; the version values before init gets the tables; the descriptor before it is
// registered. A failure writes its reason and returns null.
const PsxBiosBackend* load_checked(const char* path, const char* cache_root, const Expect* expect, char* error,
                                   size_t error_size)
{
    if (!path || !regular_file(path)) {
        reason(error, error_size, "module file missing");
        return nullptr;
    }
    char root[4096], why[256] = {};
    if (!cache_root || !overlay_path_canonicalize(cache_root, root, sizeof root)) {
        reason(error, error_size, "module file refused: the cache folder does not resolve");
        return nullptr;
    }
    // The walk below needs the path as it resolves from the canonical root.
    char dir[4096], full[4096];
    // The folder is resolved and the file name put back unresolved. Resolving the whole path would
    // replace a link in the last place by its target and hide it from the walk. A bare "m.so"
    // resolves from the current folder.
    const char* slash = std::strrchr(path, '/');
    const std::string parent = slash ? std::string(path, (size_t)(slash - path)) : std::string(".");
    // A result of 4,096 or more means the path was cut. The cast turns a negative result into a
    // huge one, so that is refused as well.
    if (!overlay_path_canonicalize(parent.c_str(), dir, sizeof dir) ||
        (size_t)std::snprintf(full, sizeof full, "%s/%s", dir, slash ? slash + 1 : path) >= sizeof full) {
        reason(error, error_size, "module file refused: its folder does not resolve");
        return nullptr;
    }
    const int fd = ovl::open_below_root(root, full, false, why, sizeof why);
    if (fd < 0) {
        reason(error, error_size, "module file refused: %s", why);
        return nullptr;
    }
    // Opened under a descriptor name no loaded library holds: the dynamic
    // loader would hand back that library for a name it has seen.
    char dl_error[400] = {};
    void* h = ovl::library_open_fd(fd, dl_error, sizeof dl_error);
    // The descriptor is done with on either outcome: a loaded library keeps its own mappings.
    close(fd);
    if (!h) {
        reason(error, error_size, "dlopen failed (%s)", dl_error);
        return nullptr;
    }
    // Every refusal frees the library (its reason already written).
    auto refuse = [&]() -> const PsxBiosBackend* {
        dlclose(h);
        return nullptr;
    };
    // All five exports are looked up before the first is called, so a library lacking one is
    // turned away without running the others.
    auto abi = (PsxBiosModuleAbiFn)dlsym(h, "psx_bios_module_abi");
    auto hash = (PsxBiosModuleCodegenHashFn)dlsym(h, "psx_bios_module_codegen_hash");
    auto rid = (PsxBiosModuleRuntimeIdFn)dlsym(h, "psx_bios_module_runtime_id");
    auto init = (PsxBiosModuleInitFn)dlsym(h, "psx_bios_module_init");
    auto backend = (PsxBiosModuleBackendFn)dlsym(h, "psx_bios_module_backend");
    if (!abi || !hash || !rid || !init || !backend) return reason(error, error_size, "not a BIOS module (exports missing)"), refuse();
    // The comma makes reason run before refuse, and that order matters: the message calls abi()
    // again, inside the library that refuse unloads. The messages below that call hash() and rid()
    // or read b->image depend on it too.
    if (abi() != PSX_BIOS_MODULE_ABI) return reason(error, error_size, "ABI tag %08x != host %08x", abi(), PSX_BIOS_MODULE_ABI), refuse();
    // The cache path carries this hash as well, but a file name proves nothing about the content,
    // and psx_bios_module_load accepts other paths below the cache.
    if (hash() != OVERLAY_CODEGEN_HASH) return reason(error, error_size, "codegen hash %08x != host %08x", hash(), OVERLAY_CODEGEN_HASH), refuse();
    // The build constants stay the same when our headers change; the runtime
    // id does not, and generated code is compiled against those headers.
    if (rid() != QUARRIN_OVERLAY_RUNTIME_ID)
        return reason(error, error_size, "runtime id %016llx != host %016llx", (unsigned long long)rid(),
                      (unsigned long long)QUARRIN_OVERLAY_RUNTIME_ID),
               refuse();
    // Handed over after the version values have matched, because until then the two sides need not
    // agree on the layout of the tables.
    BiosModuleHostCallbacks record;
    psx_bios_module_fill_callbacks(&record);
    if (init(overlay_loader_callbacks(), &record) == 0) return reason(error, error_size, "module init refused the callback tables"), refuse();
    const PsxBiosBackend* b = backend();
    // The next lines read through image, and the two dispatch entries belong to the back end being
    // registered, so a gap in them is caught here.
    if (!b || !b->image || !b->dispatch || !b->dispatch_call) return reason(error, error_size, "module descriptor incomplete"), refuse();
    // For an image with CRC 8D8CB7E4, a module reporting FF3EEB8C is refused and the message shows
    // FF3EEB8C. The size must match as well.
    if (expect && (b->image->size != expect->size || b->image->crc32 != expect->crc))
        return reason(error, error_size, "module was built from another image (CRC %08X)", b->image->crc32), refuse();
    // Last of the steps that can fail: after it nothing unloads the library, so the registry is
    // not left with a pointer into unmapped memory.
    if (!psx_bios_register(b)) return reason(error, error_size, "backend registry full"), refuse();
    note("loaded %s (%s, CRC %08X)", path, b->image->image_id ? b->image->image_id : "?", b->image->crc32);
    return b;  // stays loaded for the process
}

// Derived from the running program rather than from a caller's folder: "/opt/q/game" gives
// "/opt/q/cache".
std::string own_cache_root()
{
    const std::string exe = Quarrin::platform_executable_path();
    const size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash) + "/cache";
}

}  // namespace

extern "C" {

const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size)
{
    const KnownImage* k = known_image(crc32, size);
    return k ? k->display : nullptr;
}

// Format, codegen hash and flavor are part of the folder name, so a change in one of them leads to
// another folder and leaves older modules unused. The runtime id is not: after it changes, the old
// file is found, rejected by load_checked and rebuilt.
int psx_bios_module_cache_path(char* out, size_t size, const char* exe_dir, const char* identifier, uint32_t crc)
{
    if (!out || !size || !exe_dir || !identifier) return 0;
    const int n = std::snprintf(out, size, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X%s", exe_dir,
                                QUARRIN_HOST_PLATFORM_TAG, PSX_BIOS_MODULE_FORMAT, OVERLAY_CODEGEN_HASH,
                                OVERLAY_MODULE_FLAVOR, identifier, crc, QUARRIN_HOST_MODULE_SUFFIX);
    // A length equal to size means the terminator displaced the last character. On 0 the buffer
    // may hold a cut path and must not be used.
    return n >= 0 && (size_t)n < size ? 1 : 0;
}

// Says nothing about a particular image. The bundled back end is asked first, which spares the
// file probes when there is none.
bool psx_bios_module_supported(const char* exe_dir)
{
    Toolchain tc;
    return psx_bios_bundled() != nullptr && probe_toolchain(exe_dir, &tc);
}

// Reads and sums the whole image on each call, then tests that the module file exists. True does
// not promise that it loads: psx_bios_module_acquire can still reject it.
bool psx_bios_module_is_cached(const char* image_path, const char* exe_dir)
{
    uint64_t size = 0;
    uint32_t crc = 0;
    if (!read_identity(image_path, &size, &crc)) return false;
    const KnownImage* k = known_image(crc, size);
    char path[kPathLimit];
    return k && psx_bios_module_cache_path(path, sizeof path, exe_dir, k->identifier, crc) && regular_file(path);
}

// Tries the cheapest source first: the registry, then the cache, then a build. With
// build_if_missing 0 no build starts, yet a rejected cache file is still deleted.
const PsxBiosBackend* psx_bios_module_acquire(const char* image_path, const char* exe_dir, int build_if_missing,
                                              char* error, size_t error_size)
{
    if (!psx_bios_bundled()) {
        reason(error, error_size, "no bundled backend (setup host)");
        return nullptr;
    }
    uint64_t size = 0;
    uint32_t crc = 0;
    if (!read_identity(image_path, &size, &crc)) {
        reason(error, error_size, "cannot read the BIOS file");
        return nullptr;
    }
    const KnownImage* img = known_image(crc, size);
    if (!img) {
        reason(error, error_size, "no shipped profile matches this image (size/CRC)");
        return nullptr;
    }
    psx_bios_registry_seeded_count();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosBackend* b = psx_bios_registry[i];
        // A repeated request ends here, which avoids loading the module again and taking another
        // registry slot.
        if (b && b->image && b->image->crc32 == crc && b->image->size == PSX_BIOS_MODULE_SIZE) return b;
    }
    char path[kPathLimit];
    if (!psx_bios_module_cache_path(path, sizeof path, exe_dir, img->identifier, crc)) {
        reason(error, error_size, "cache path too long");
        return nullptr;
    }
    const std::string cache_root = std::string(exe_dir) + "/cache";
    const Expect expect = {size, crc};
    struct stat st;
    // lstat also sees a dangling link, which stat would report as absent. It is then rejected, and
    // the unlink removes the link itself.
    if (lstat(path, &st) == 0) {
        // Kept apart from the caller's error, since a bad cached module is not yet a failure: a
        // rebuild may follow and succeed.
        char why[512] = {};
        if (const PsxBiosBackend* b = load_checked(path, cache_root.c_str(), &expect, why, sizeof why)) return b;
        note("cached module %s rejected: %s (rebuilding)", path, why);
        // Removed before the build, or the old file would satisfy build_module's existence test
        // when the builder wrote nothing.
        unlink(path);
    }
    if (!build_if_missing) {
        reason(error, error_size, "not built yet");
        return nullptr;
    }
    Toolchain tc;
    // Probed this late so that a cached module loads without a toolchain installed.
    if (!probe_toolchain(exe_dir, &tc)) {
        reason(error, error_size, "no overlay toolchain beside the executable (or no compiler)");
        return nullptr;
    }
    if (!make_cache_dirs(exe_dir, path)) {
        reason(error, error_size, "cannot create the cache folder for %s (%s)", path, std::strerror(errno));
        return nullptr;
    }
    if (!build_module(tc, image_path, *img, path, error, error_size)) return nullptr;
    char why[512] = {};
    // A new module passes the same checks as a cached one. If rejected it stays on disk, and the
    // next call finds it, rejects it again and deletes it.
    if (const PsxBiosBackend* b = load_checked(path, cache_root.c_str(), &expect, why, sizeof why)) return b;
    reason(error, error_size, "freshly built module rejected: %s", why);
    return nullptr;
}

const PsxBiosBackend* psx_bios_module_load(const char* module_path, char* error, size_t error_size)
{
    const std::string root = own_cache_root();
    // No expected image is given, so the module may be for any image; the other checks apply
    // unchanged.
    return load_checked(module_path, root.c_str(), nullptr, error, error_size);
}

void psx_bios_module_fill_callbacks(BiosModuleHostCallbacks* r)
{
    if (!r) return;
    // Also sets the field named zero, which has no assignment of its own below.
    std::memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->arith_overflow = psx_arith_overflow;
    r->brk = psx_break;
    r->unaligned_access = psx_unaligned_access;
    r->rfe_escape_check = psx_rfe_escape_check;
    r->dirty_ram_dispatch = dirty_ram_dispatch;
    r->dirty_ram_is_dirty = dirty_ram_is_dirty;
    r->dirty_ram_text_native_ok = dirty_ram_text_native_ok;
    r->kernel_bless_dispatchable = psx_kernel_bless_dispatchable;
    r->game_address_in_text = psx_game_address_in_text;
    r->fntrace_is_game_started = fntrace_is_game_started;
    r->fntrace_record = fntrace_record;
    r->debug_trace_dispatch = debug_server_trace_dispatch;
    r->debug_log_probe = debug_server_log_probe;
    r->segment_miss_record_kind = psx_segment_miss_record_kind;
    // The address of the hook variable, not its present value, so a module sees a hook installed
    // later. The pointers below likewise give it the host's live variables instead of copies.
    r->bios_hle_hook = (void*)&g_psx_bios_hle_hook;
    r->dispatch_depth = &g_psx_dispatch_depth;
    r->dispatch_static_hits = &g_dispatch_static_hits;
    r->debug_current_func_addr = &g_debug_current_func_addr;
    r->bail_flattened = &g_psx_bail_flattened;
    r->ram_mask = &g_psx_ram_mask;
    r->frame_count = &s_frame_count;
}

// Called on the thread that runs the build, so a slow callback delays reading the builder's
// output. The context must stay valid until it is replaced; a null function turns reports off.
void psx_bios_module_set_progress(PsxBiosModuleProgressFn fn, void* context)
{
    s_progress = fn;
    s_progress_ctx = context;
}

const char* psx_bios_module_last_message(void) { return s_last; }

}
