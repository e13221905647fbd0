// Start-up's overlay-cache worker: where the capture store lives, the capture
// history, the loader on the cache beside the executable, the native block
// list, the compiler toolchain beside the executable and the recompiler
// command autocompile runs. It keeps nothing: every decision is handed to the
// overlay services and printed.
#include "frontend/overlay_cache_worker.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/host_path.h"
#include "frontend/runtime_files.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "platform/private_folder.h"
#include "runtime/translated_unit.h"

namespace fs = std::filesystem;

namespace {

// Unset and empty both come back as "", so callers need only test empty().
std::string env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Looks at the first character only: "1" and "yes" are on, "0" and "" are off, and so is "01".
bool env_flag(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

bool exists_quietly(const fs::path& p)
{
    // The error_code overload does not throw on a file system error; a path that cannot be
    // examined counts as missing.
    std::error_code ec;
    return fs::exists(p, ec);
}

// A file whose text decides what runs or where files go: taken only when no
// one but this user (or root) can have changed it; else one line names it.
bool trusted_or_say(const fs::path& file)
{
    std::string why;
    if (Quarrin::is_trusted_text_file(file.string(), &why)) return true;
    std::printf("quarrin: %s ignored: %s\n", file.string().c_str(), why.c_str());
    return false;
}

// An environment file's two capture keys. True when the file supplies either.
bool read_env_file(const fs::path& file, std::string* captures, std::string* capture_root)
{
    std::ifstream in(file);
    // A file that cannot be opened leaves before the trust check, so an absent environment file
    // prints no line.
    if (!in) return false;
    if (!trusted_or_say(file)) return false;
    bool supplied = false;
    for (std::string line; std::getline(in, line);) {
        line = trim_copy(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim_copy(line.substr(0, eq));
        std::string value = trim_copy(line.substr(eq + 1));
        // One pair of matching quotes is taken off, so a quoted folder name with spaces arrives
        // bare. The size test keeps a lone quote, which is both first and last character, from
        // being stripped.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // A repeated key overwrites, so the last line wins, and an empty value still counts as
        // supplied.
        if (key == "PSX_OVERLAY_CAPTURES") {
            *captures = value;
            supplied = true;
        } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
            *capture_root = value;
            supplied = true;
        }
    }
    return supplied;
}

// A path the default command passes in double quotes: it cannot hold a quote
// (the argv split has no escapes) or a control character.
bool passable(const std::string& path)
{
    for (unsigned char c : path)
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
    return true;
}

struct Toolchain {
    fs::path dir, interpreter, script, recompiler, include, tcc;
    std::string gcc;  // kept only when it names an existing file
};

// The default recompiler command for "gcc" or "tcc"; empty (with the line)
// when a path cannot be passed.
std::string default_command(const Toolchain& tc, const std::string& compiler, const std::string& captures,
                            const std::string& game_file, const std::string& cache_root)
{
    // The order is fixed: the command below takes its arguments by index, 0 to 7. The optional
    // compiler path goes last so that it is checked without shifting them.
    std::vector<std::string> paths = {tc.interpreter.string(), tc.script.string(),  captures,
                                      game_file.empty() ? "game.toml" : game_file, tc.recompiler.string(),
                                      tc.include.string(),     tc.dir.string(),     cache_root};
    if (compiler == "gcc" && !tc.gcc.empty()) paths.push_back(tc.gcc);
    if (compiler == "tcc") paths.push_back(tc.tcc.string());
    for (const std::string& p : paths)
        if (!passable(p)) {
            // The empty result makes the worker skip autocompile_configure, unless the environment
            // supplies a command of its own.
            std::printf("quarrin: overlay autocompile disabled: path %s cannot be passed to the compiler\n", p.c_str());
            return {};
        }
    // Quotes keep a path with spaces one argument; passable has already ruled out quotes inside
    // it.
    auto q = [](const std::string& p) { return "\"" + p + "\""; };
    std::string cmd = q(paths[0]) + " " + q(paths[1]) + " --captures " + q(paths[2]) + " --game-toml " + q(paths[3]) +
                      " --recompiler " + q(paths[4]) + " --runtime-include " + q(paths[5]) + " --project-root " +
                      q(paths[6]) + " --out-dir " + q(paths[7]);
    if (g_psx_cps_mode != 0) cmd += " --cps";
    cmd += " --compiler " + compiler;
    if (compiler == "gcc" && !tc.gcc.empty()) cmd += " --gcc " + q(tc.gcc);
    if (compiler == "tcc") cmd += " --tcc " + q(tc.tcc.string());
    return cmd;
}

}  // namespace

// The steps depend on each other. The store path is settled first, because the compile command and
// the cache paths carry it; then the loader is set up, then toolchain and backend decide the
// command, and code_provider_init comes last. Throws std::runtime_error when no store path is
// accepted.
void overlay_cache_startup_worker(const OverlayCacheInputs& in)
{
    const QuarrinV4::RuntimeConfig no_keys;
    const QuarrinV4::RuntimeConfig& rc = in.runtime ? *in.runtime : no_keys;
    const fs::path exe = in.exe_dir.empty() ? exe_dir_from_argv(in.argv0) : in.exe_dir;
    const std::string cache_root = (exe / "cache").string();
    const fs::path& project = in.project_root;

    // The capture store: the environment, else the first environment file
    // that names one, else beside the executable.
    std::string captures = env_text("PSX_OVERLAY_CAPTURES");
    std::string capture_root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
    // Relative capture paths are taken from the project folder, or from the folder of the
    // environment file that named them.
    fs::path base = project;
    if (captures.empty() && capture_root.empty()) {
        std::vector<fs::path> files = {project / ".quarrin.env", project / ".env"};
        fs::path dir = exe;
        // At most eight folders, from the executable's upward, stopping at the root, where a
        // folder is its own parent. For /a/b the search visits /a/b, /a and /.
        for (int i = 0; i < 8; i++) {
            files.push_back(dir / ".quarrin.env");
            if (dir == dir.parent_path() || dir.parent_path().empty()) break;
            dir = dir.parent_path();
        }
        for (const fs::path& f : files) {
            std::string c, r;
            // Both values come from the same file, not a mix of two. A file that supplies the keys
            // but leaves both empty does not end the search.
            if (!read_env_file(f, &c, &r)) continue;
            captures = c;
            capture_root = r;
            base = f.parent_path();
            if (!captures.empty() || !capture_root.empty()) break;
        }
    }
    auto resolve = [&](const std::string& p) { return QuarrinV4::host_path_is_absolute(p) ? fs::path(p) : base / p; };
    // A capture file wins over a capture root. With base /g, root "caps" and game id X1 the store
    // is /g/caps/X1/overlay_captures.json, so games sharing a root keep separate stores.
    fs::path store = !captures.empty()       ? resolve(captures)
                     : !capture_root.empty() ? resolve(capture_root) / in.game_id / "overlay_captures.json"
                                             : exe / "overlay_captures.json";
    const fs::path fallback = exe / "overlay_captures.json";
    {
        // A folder that cannot be created does not stop start-up: the store moves beside the
        // executable.
        std::error_code ec;
        fs::create_directories(store.parent_path(), ec);
        if (ec) {
            std::fprintf(stderr, "quarrin: cannot create overlay capture store %s: %s\n",
                         store.parent_path().string().c_str(), ec.message().c_str());
            store = fallback;
        } else {
            store = store.lexically_normal();
        }
    }
    // A refused path is tried once more with the fallback. If that is refused too, there is
    // nowhere to capture to, and the exception ends the worker.
    if (!overlay_capture_set_path(store.string().c_str())) {
        store = fallback;
        if (!overlay_capture_set_path(store.string().c_str()))
            throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    overlay_capture_set_enabled(1);
    std::printf("quarrin: additive overlay capture store = %s (+ .d history)\n", store.string().c_str());

    // History.
    std::string history_dir;
    // A history folder needs both the switch and a configured name. If it cannot be created,
    // history_dir stays empty and null is passed on below, with the switch still on.
    if (rc.overlay_capture_history && !rc.overlay_capture_persist_dir.empty()) {
        const fs::path dir = project / rc.overlay_capture_persist_dir;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            std::fprintf(stderr, "quarrin: cannot create overlay capture history %s: %s\n", dir.string().c_str(),
                         ec.message().c_str());
        else
            history_dir = dir.string();
    }
    overlay_capture_configure_history(rc.overlay_capture_history ? 1 : 0,
                                      history_dir.empty() ? nullptr : history_dir.c_str(), in.game_id.c_str());

    overlay_loader_init(cache_root.c_str(), in.game_id.c_str(), in.codegen_hash);
    for (uint32_t a : rc.overlay_native_block) overlay_loader_native_block_add(a);
    if (!rc.overlay_native_block.empty())
        std::printf("quarrin: overlay native blocklist seeded with %zu entr%s\n", rc.overlay_native_block.size(),
                    rc.overlay_native_block.size() == 1 ? "y" : "ies");
    // Autocapture starts off and is turned on only near the end, once a command has been
    // configured.
    overlay_autocapture_set_enabled(0);

    // The toolchain beside the executable.
    Toolchain tc;
    tc.dir = exe / "overlay_toolchain";
    tc.interpreter = tc.dir / "python" / "python3";
    tc.script = tc.dir / "compile_overlays.py";
    tc.recompiler = tc.dir / "quarrin-game";
    tc.include = tc.dir / "include";
    tc.tcc = tc.dir / "tcc" / "tcc";
    const bool interpreter = exists_quietly(tc.interpreter);
    const fs::path gcc_file = tc.dir / "compiler.txt";
    if (exists_quietly(gcc_file) && trusted_or_say(gcc_file)) {
        std::ifstream f(gcc_file);
        std::string line;
        std::getline(f, line);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        // A path that does not exist is dropped, and the gcc tier then relies on gcc from PATH.
        if (!line.empty() && exists_quietly(line)) tc.gcc = line;
    }

    // The commands of game.toml name programs to run: only from a file no
    // one else can have changed.
    bool cmd_set = rc.overlay_autocompile_cmd_set, tcc_cmd_set = rc.overlay_autocompile_cmd_tcc_set;
    if ((cmd_set || tcc_cmd_set) && !in.game_file.empty() && !trusted_or_say(in.game_file)) {
        autocompile_set_degraded("overlay autocompile command of %s refused: the file or its folder can be changed "
                                 "by another user",
                                 in.game_file.c_str());
        // Both flags are cleared before usable is worked out, so a refused command does not count
        // as something that can run.
        cmd_set = tcc_cmd_set = false;
    }

    // Usable takes two things: something to run, the bundled interpreter or a configured command,
    // and a compiler, either found by the service or named in compiler.txt.
    const bool usable = (interpreter || cmd_set) && (autocompile_toolchain_available() || !tc.gcc.empty());
    const char* configured = rc.overlay_backend.empty() ? nullptr : rc.overlay_backend.c_str();
    const int backend = overlay_backend_resolve(configured, usable ? 1 : 0);

    std::string command;
    const std::string tc_text = tc.dir.string();
    // Backend 3 is the tcc tier, as the lines printed below show; other values take the gcc
    // branch. In both, a configured command wins over the bundled toolchain.
    if (backend == 3) {
        if (tcc_cmd_set) {
            command = rc.overlay_autocompile_cmd_tcc;
        } else if (interpreter) {
            command = default_command(tc, "tcc", store.string(), in.game_file, cache_root);
            std::printf("quarrin: tcc tier using bundled toolchain (%s)\n", tc_text.c_str());
        } else {
            std::printf("quarrin: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        tc_text.c_str());
        }
    } else {
        if (cmd_set) {
            command = rc.overlay_autocompile_cmd;
        } else if (interpreter) {
            command = default_command(tc, "gcc", store.string(), in.game_file, cache_root);
            std::printf("quarrin: gcc tier using bundled toolchain (%s) with %s\n", tc_text.c_str(),
                        tc.gcc.empty() ? "gcc from PATH" : tc.gcc.c_str());
        }
    }
    // Applied after the tiers, so it replaces whatever they chose, even an empty command.
    if (const std::string over = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD"); !over.empty()) {
        command = over;
        std::printf("quarrin: overlay autocompile command overridden by environment\n");
    }

    // The off switch is tested ahead of the command, so it wins even over
    // PSX_OVERLAY_AUTOCOMPILE_CMD. The loader set up above stays initialised.
    if (env_flag("PSX_OVERLAY_AUTOCOMPILE_OFF")) {
        std::printf("quarrin: overlay autocompile disabled by environment\n");
    } else if (!command.empty()) {
        autocompile_set_cache_paths(cache_root.c_str(), store.string().c_str());
        std::string cwd = project.string();
        if (const std::string c = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD"); !c.empty()) cwd = c;
        autocompile_configure(command.c_str(), cwd.empty() ? nullptr : cwd.c_str());
        overlay_autocapture_set_enabled(1);
        std::printf("quarrin: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(backend),
                    cache_root.c_str(), store.string().c_str());
    }
    // Runs with or without autocompile, and with the same two arguments as
    // overlay_backend_resolve, so both decide from the same facts.
    code_provider_init(configured, usable ? 1 : 0);
    std::fflush(stdout);
}

bool run_overlay_cache_worker_thread(const OverlayCacheInputs& in)
{
    // An exception that leaves a thread's function ends the program through std::terminate, so it
    // is carried out in this pointer.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            overlay_cache_startup_worker(in);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Joining at once means that in and failure, both used by reference, outlive the worker, and
    // that failure can be read without a lock.
    worker.join();
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarrin: overlay cache init failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quarrin: overlay cache init failed: %s\n", "unknown error");
    }
    return false;
}
