/*
 * Keeps one folder open by descriptor and writes each file beneath it in two phases. Begin walks
 * to the target folder and opens a temporary there; the caller then prints to the stream and ends
 * with commit, which renames, or discard, which deletes. These functions share the folder
 * descriptor, so debug_out_open must succeed before anything is written, and the token has to be
 * removed before debug_out_close, because the removal works through that descriptor.
 */
#include "debug/output_folder.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/private_folder.h"

namespace {

constexpr const char* kTokenName = "debug-token";
constexpr int kMaxLevels = 4;
constexpr size_t kMaxName = 255;

int s_dir_fd = -1;
std::string s_dir;
bool s_token_written = false;
std::atomic<unsigned> s_tmp_counter{0};

bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

bool debug_out_open(const std::string& dir, std::string* why)
{
    // An earlier folder is given up first, so when the new one is refused none is open and
    // debug_out_begin fails.
    debug_out_close();
    const int fd = Quarrin::open_private_folder(dir, true, why);
    if (fd < 0) return false;
    s_dir_fd = fd;
    s_dir = dir;
    return true;
}

void debug_out_close(void)
{
    if (s_dir_fd >= 0) close(s_dir_fd);
    s_dir_fd = -1;
    s_dir.clear();
}

const std::string& debug_out_dir(void) { return s_dir; }

bool debug_out_name_ok(const char* rel)
{
    if (!rel || !*rel || std::strlen(rel) > kMaxName) return false;
    int levels = 0;
    for (const char* p = rel; *p;) {
        const char* end = p;
        while (*end && *end != '/') {
            if (!name_char(*end)) return false;
            ++end;
        }
        const size_t n = (size_t)(end - p);
        if (n == 0) return false;  // absolute, doubled or trailing slash
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
        // "a/b.json" counts two levels; "a/b/c/d/e" is refused at its fifth.
        if (++levels > kMaxLevels) return false;
        p = *end ? end + 1 : end;
        // After the slash of "a/" nothing is left, and the loop would end without meeting the
        // empty component.
        if (*end && !*p) return false;
    }
    return true;
}

bool debug_out_begin(DebugOutFile* out, const char* rel, int mode)
{
    *out = DebugOutFile{};
    if (s_dir_fd < 0 || !debug_out_name_ok(rel)) return false;
    // Working on a duplicate lets the walk close each folder as it goes down and still leave
    // s_dir_fd open.
    int dir = dup(s_dir_fd);
    if (dir < 0) return false;
    std::string path = rel;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = path.substr(start, slash - start);
        const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0) return false;
        dir = next;
    }
    out->leaf = path.substr(start);
    // The process id and the counter keep concurrent writers apart.
    out->tmp = ".quarrin-tmp." + std::to_string(getpid()) + "." + std::to_string(s_tmp_counter++);
    const int fd = openat(dir, out->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        close(dir);
        return false;
    }
    out->f = fdopen(fd, "w");
    if (!out->f) {
        close(fd);
        unlinkat(dir, out->tmp.c_str(), 0);
        close(dir);
        return false;
    }
    // From here on commit or discard must close this descriptor; the failures above close it
    // themselves.
    out->dir_fd = dir;
    return true;
}

bool debug_out_commit(DebugOutFile* out)
{
    if (!out->f) return false;
    bool ok = std::fflush(out->f) == 0 && fsync(fileno(out->f)) == 0;
    // fclose stands before ok so that the stream is closed even after a failed flush.
    ok = std::fclose(out->f) == 0 && ok;
    out->f = nullptr;
    // renameat replaces a link planted under the name; it never writes through it.
    ok = ok && renameat(out->dir_fd, out->tmp.c_str(), out->dir_fd, out->leaf.c_str()) == 0;
    // Syncing the folder makes the new name itself durable; the result of that sync does not
    // change the answer.
    if (ok)
        fsync(out->dir_fd);
    else
        unlinkat(out->dir_fd, out->tmp.c_str(), 0);
    close(out->dir_fd);
    out->dir_fd = -1;
    return ok;
}

void debug_out_discard(DebugOutFile* out)
{
    if (out->f) std::fclose(out->f);
    out->f = nullptr;
    if (out->dir_fd >= 0) {
        unlinkat(out->dir_fd, out->tmp.c_str(), 0);
        close(out->dir_fd);
    }
    out->dir_fd = -1;
}

bool debug_out_write_token(const char* token, std::string* path)
{
    DebugOutFile f;
    if (!debug_out_begin(&f, kTokenName, 0600)) return false;
    std::fprintf(f.f, "%s\n", token);
    if (!debug_out_commit(&f)) return false;
    s_token_written = true;
    if (path) *path = s_dir + "/" + kTokenName;
    return true;
}

void debug_out_remove_token(void)
{
    // Without a successful write by this process, an existing token file is left alone.
    if (s_token_written && s_dir_fd >= 0) unlinkat(s_dir_fd, kTokenName, 0);
    s_token_written = false;
}
