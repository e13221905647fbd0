// Derived discs. The patch comes from a package, so the decoder's output is
// untrusted until checked: its size is watched while it runs (a hostile patch
// cannot fill the disk), and the finished file must have the declared size
// and SHA-256 before one replacing rename publishes it.
#include "mods/derived_disc.h"

#include "mods/image_fingerprint.h"
#include "platform/atomic_file.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

// Turns a stock disc image and a patch into a checked image in the cache folder and hands back the
// path to mount. build_derived_disc drives it: verify the patch, reuse a cache file of the right
// size, or else run the decoder into a temporary file, check that file and rename it into place.
// For a cue sheet, one FILE parser serves both finding the source data and rewriting the sheet, so
// both agree on which file comes first. What carries over between sessions is the cache folder
// alone.
extern char** environ;

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

// Where the name of a cue sheet's FILE line stands: [begin, end) of the line
// (quotes included) and the name itself.
struct FileName {
    size_t begin = 0, end = 0;
    std::string name;
};

// Takes apart only the keyword and the name; the type word behind them is left to the caller. In
// FILE "disc 1.bin" BINARY the quotes stand at 5 and 16, so begin is 5, end is 17 and the name is
// the ten characters between. An unquoted name runs to the next blank or the end of the line.
// Another keyword, a missing name or an unclosed quote gives no result.
std::optional<FileName> file_line(const std::string& line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.size() - i < 4) return std::nullopt;
    std::string word = line.substr(i, 4);
    // The cast matters: toupper is undefined for negative values, which a plain char can hold.
    for (char& c : word) c = (char)std::toupper((unsigned char)c);
    if (word != "FILE") return std::nullopt;
    i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos) return std::nullopt;
    FileName f;
    f.begin = i;
    if (line[i] == '"') {
        const size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return std::nullopt;
        f.name = line.substr(i + 1, close - i - 1);
        f.end = close + 1;
    } else {
        const size_t stop = line.find_first_of(" \t", i);
        f.end = stop == std::string::npos ? line.size() : stop;
        f.name = line.substr(i, f.end - i);
    }
    return f;
}

std::vector<std::string> read_lines(const fs::path& path, bool* opened)
{
    std::ifstream in(path);
    *opened = (bool)in;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // getline leaves the CR of a CRLF sheet on the line, where it would end up in an unquoted
        // name and in the rewritten sheet.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string lower_extension(const fs::path& p)
{
    std::string ext = p.extension().string();
    for (char& c : ext) c = (char)std::tolower((unsigned char)c);
    return ext;
}

bool fail(std::string& error, const std::string& message)
{
    error = message;
    return false;
}

// The stock sheet with every FILE naming an absolute path: the first the
// derived data file, the others the stock files, so that the tracks after
// the first (CD audio) stay on the derived disc.
bool write_derived_cue(const fs::path& stock_cue, const fs::path& derived_bin, const fs::path& cue, std::string& error)
{
    bool opened = false;
    const std::vector<std::string> lines = read_lines(stock_cue, &opened);
    if (!opened) return fail(error, "cannot open disc CUE: " + stock_cue.string());
    std::string text;
    bool first = true;
    for (const std::string& line : lines) {
        const std::optional<FileName> f = file_line(line);
        if (!f) {
            text += line + "\n";
            continue;
        }
        // Relative names are resolved against the stock sheet's folder, because the new sheet lies
        // in the cache folder, where they would lead elsewhere.
        const fs::path target = first ? derived_bin : (stock_cue.parent_path() / f->name).lexically_normal();
        first = false;
        // Only the name's range is replaced, so indentation and the type word survive. Quotes are
        // added even where the stock line had none, since the absolute path may contain blanks.
        text += line.substr(0, f->begin) + "\"" + fs::absolute(target).string() + "\"" + line.substr(f->end) + "\n";
    }
    std::string why;
    if (!Quarrin::atomic_write_file(cue.string(), text, &why)) return fail(error, "cannot publish derived-disc cache: " + why);
    return true;
}

}  // namespace

// The returned path is not checked to exist, neither for a plain image nor for a name from a
// sheet; a missing file shows up when the decoder fails on it.
fs::path raw_image_path(const fs::path& image, std::string* error)
{
    if (lower_extension(image) != ".cue") return image;
    bool opened = false;
    const std::vector<std::string> lines = read_lines(image, &opened);
    if (!opened) {
        if (error) *error = "cannot open disc CUE: " + image.string();
        return {};
    }
    for (const std::string& line : lines)
        if (const std::optional<FileName> f = file_line(line)) return (image.parent_path() / f->name).lexically_normal();
    if (error) *error = "disc CUE has no source file: " + image.string();
    return {};
}

// Compares the length alone, not the digest. A missing file, a folder or a failed size query all
// count as not valid.
bool valid_cached_disc(const fs::path& path, const ModResolution::DerivedDisc& disc)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const uint64_t size = fs::file_size(path, ec);
    return !ec && size == disc.output_size;
}

// Backslashes are special to the Windows parser only in front of a quote, so n counts the current
// run until the next character decides. Before a quote the run is doubled and one more escapes the
// quote: one backslash and a quote become three backslashes and a quote. Before anything else the
// run is copied as it is.
std::wstring quote_windows_argument(const std::wstring& a)
{
    if (a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t n = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++n;
        } else if (c == L'"') {
            out.append(2 * n + 1, L'\\');
            out += c;
            n = 0;
        } else {
            out.append(n, L'\\');
            out += c;
            n = 0;
        }
    }
    // A run at the very end stands before the closing quote, so it is doubled too; otherwise its
    // last backslash would escape that quote.
    out.append(2 * n, L'\\');
    return out + L"\"";
}

fs::path xdelta3_decoder(const fs::path& mods_root, fs::path* missing)
{
    const char* env = std::getenv("QUARRIN_XDELTA3");
    if (env && *env) {
        if (missing) *missing = env;
        return env;
    }
    // A path with a trailing separator has no filename, and its parent is the same folder without
    // the separator. Both "/g/mods" and "/g/mods/" therefore lead to "/g/xdelta3".
    const fs::path root = mods_root.has_filename() ? mods_root : mods_root.parent_path();
    const fs::path beside = root.parent_path() / "xdelta3";
    if (missing) *missing = beside;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside;
    // Debian's package; its fixed place, never a search of PATH.
    return "/usr/bin/xdelta3";
}

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& target,
                       uint64_t max_size, bool* oversized, std::string* error)
{
    if (oversized) *oversized = false;
    const std::vector<std::string> args = {decoder.string(), "-f", "-n", "-d", "-s",
                                           source.string(),  patch.string(), target.string()};
    std::vector<char*> argv;
    // The pointers borrow from args, which must stay unchanged until the spawn has returned.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's pid, which is what lets the kill below
    // address -pid and reach helpers the decoder may have started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error) *error = "cannot start trusted xdelta3 decoder (error " + std::to_string(rc) + ")";
        return false;
    }
    int status = 0;
    bool killed = false;
    for (;;) {
        // Polls instead of blocking, so that the size of the target can be looked at while the
        // decoder runs.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        struct stat st {};
        // A target that does not exist yet makes stat fail and is simply looked at again next
        // time. After the kill the loop goes on until waitpid has collected the child, so no
        // zombie is left.
        if (!killed && ::stat(target.c_str(), &st) == 0 && (uint64_t)st.st_size > max_size) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 10));
    }
    // Checked before the exit status, so a decoder that finished just before the signal still
    // counts as oversized. No error text is set here; the caller words it.
    if (killed) {
        if (oversized) *oversized = true;
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (error)
        *error = WIFEXITED(status)
                     ? "trusted xdelta3 decoder failed with exit code " + std::to_string(WEXITSTATUS(status))
                     : "trusted xdelta3 decoder was ended by signal " + std::to_string(WTERMSIG(status));
    return false;
}

bool build_derived_disc(const ModResolution& plan, const fs::path& stock_disc, const fs::path& mods_root,
                        fs::path& mount, std::string& error)
{
    // The plan must hold at least one derived disc, as front() on an empty list is undefined.
    const ModResolution::DerivedDisc& d = plan.derived_discs.front();
    const std::string& label = d.package_id;
    std::string digest;
    if (!sha256_file(d.patch, digest) || digest != d.patch_sha256)
        return fail(error, label + ": derived-disc patch checksum failed");

    const fs::path cache = mods_root / "cache";
    const fs::path bin = cache / (plan.fingerprint + ".bin");
    const bool stock_is_cue = lower_extension(stock_disc) == ".cue";
    const fs::path cue = cache / (plan.fingerprint + ".cue");
    // Also runs on a cache hit, so the sheet is written anew each time and follows a stock image
    // that has moved.
    auto publish_mount = [&] {
        if (!stock_is_cue) {
            mount = bin;
            return true;
        }
        mount = cue;
        return write_derived_cue(stock_disc, bin, cue, error);
    };
    // A cache of the right size is trusted: it was checked when it was published.
    if (valid_cached_disc(bin, d)) return publish_mount();

    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail(error, "cannot create derived-disc cache: " + ec.message());
    fs::path missing;
    const fs::path decoder = xdelta3_decoder(mods_root, &missing);
    if (!fs::is_regular_file(decoder, ec))
        return fail(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + missing.string());
    const fs::path source = raw_image_path(stock_disc, &error);
    if (source.empty()) return false;
    // The pid keeps two running processes from writing the same temporary file, and the shared
    // folder lets the final rename stay on one file system.
    const fs::path tmp = cache / (plan.fingerprint + ".tmp." + std::to_string(getpid()));
    // A leftover under this name could already exceed the limit and get the decoder killed at the
    // first poll.
    fs::remove(tmp, ec);

    std::printf("quarrin: building derived disc for %s...\n", label.c_str());
    std::fflush(stdout);
    bool oversized = false;
    if (!run_xdelta_decode(decoder, source, d.patch, tmp, d.output_size, &oversized, &error)) {
        fs::remove(tmp, ec);
        if (oversized) error = label + ": derived disc has the wrong output size";
        return false;
    }
    // The watch only catches growth beyond the limit between polls; this catches an output that is
    // too short or outgrew it just before the exit.
    if (!valid_cached_disc(tmp, d)) {
        fs::remove(tmp, ec);
        return fail(error, label + ": derived disc has the wrong output size");
    }
    std::string why;
    if (!sha256_file(tmp, digest, &why) || digest != d.output_sha256) {
        fs::remove(tmp, ec);
        return fail(error, why.empty() ? label + ": derived disc checksum failed" : why);
    }
    // One replacing rename: an older cache file is never deleted first.
    fs::rename(tmp, bin, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail(error, "cannot publish derived-disc cache: " + ec.message());
    }
    std::printf("quarrin: cached derived disc %s\n", bin.c_str());
    return publish_mount();
}

}  // namespace QuarrinV4
