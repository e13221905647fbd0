// Files of the overlay module cache: which names are shards, and which files
// may be read or loaded at all. A shard is native code run in this process,
// so a file is touched only when no one but this user could have placed or
// changed it: every folder from the canonical cache root down and the file
// itself are opened without following links, owned by this user and not
// writable by group or others. The checked descriptor is what gets read or
// loaded (through /proc/self/fd/N), so the path cannot be swapped between
// the check and the use.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "overlay/loader_internal.h"
#include "platform/host.h"
#include "platform/private_folder.h"

namespace ovl {

namespace {

std::mutex s_root_mutex;
char s_canonical_root[4096];
bool s_root_known = false;

void set_why(char* why, size_t size, const char* text)
{
    if (why && size) std::snprintf(why, size, "%s", text);
}

// The platform's answer, with its reason copied out.
bool private_dir_fd(int fd, char* why, size_t size)
{
    std::string reason;
    if (Quarrin::is_private_folder_fd(fd, &reason)) return true;
    set_why(why, size, reason.c_str());
    return false;
}

bool private_file_fd(int fd, char* why, size_t size)
{
    std::string reason;
    if (Quarrin::is_loadable_file_fd(fd, &reason)) return true;
    set_why(why, size, reason.c_str());
    return false;
}

}  // namespace

const char* canonical_root(void)
{
    // The runner's prepare thread and the emulation thread both ask; a failure
    // is not kept, since the compiler may create the root after start-up.
    std::lock_guard<std::mutex> lock(s_root_mutex);
    if (!s_root_known) {
        if (!overlay_path_canonicalize(g_root, s_canonical_root, sizeof s_canonical_root)) return nullptr;
        s_root_known = true;
    }
    return s_canonical_root;
}

void forget_canonical_root(void)
{
    std::lock_guard<std::mutex> lock(s_root_mutex);
    s_root_known = false;
}

int open_cache_path(const char* path, bool want_dir, char* why, size_t why_size)
{
    const char* root = canonical_root();
    if (!root) {
        set_why(why, why_size, "the cache root does not resolve");
        return -1;
    }
    return open_below_root(root, path, want_dir, why, why_size);
}

int open_below_root(const char* root, const char* path, bool want_dir, char* why, size_t why_size)
{
    const size_t rn = std::strlen(root);
    // The path must name the root exactly as it resolves, then a separator:
    // no other spelling of it is followed.
    if (std::strncmp(path, root, rn) != 0 || path[rn] != '/') {
        set_why(why, why_size, "outside the cache root");
        return -1;
    }
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        set_why(why, why_size, "the cache root cannot be opened");
        return -1;
    }
    if (!private_dir_fd(dir, why, why_size)) {
        close(dir);
        return -1;
    }
    const char* p = path + rn + 1;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        char part[256];
        const size_t n = slash ? (size_t)(slash - p) : std::strlen(p);
        if (n == 0 || n >= sizeof part || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) {
            close(dir);
            set_why(why, why_size, "not a plain path below the cache root");
            return -1;
        }
        std::memcpy(part, p, n);
        part[n] = 0;
        if (!slash && !want_dir) {
            const int fd = openat(dir, part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            const int err = errno;
            close(dir);
            if (fd < 0) {
                set_why(why, why_size, err == ELOOP ? "a link" : std::strerror(err));
                return -1;
            }
            if (!private_file_fd(fd, why, why_size)) {
                close(fd);
                return -1;
            }
            return fd;
        }
        const int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        close(dir);
        if (next < 0) {
            set_why(why, why_size, err == ELOOP || err == ENOTDIR ? "a folder on its path is a link" : std::strerror(err));
            return -1;
        }
        if (!private_dir_fd(next, why, why_size)) {
            close(next);
            return -1;
        }
        dir = next;
        if (!slash) return dir;
        p = slash + 1;
    }
}

int open_cache_file(const char* path, char* why, size_t why_size) { return open_cache_path(path, false, why, why_size); }

void fd_path(int fd, char* out, size_t size) { std::snprintf(out, size, "/proc/self/fd/%d", fd); }

bool manifest_path_of(const char* lib, char* out, size_t size)
{
    const size_t n = std::strlen(lib), sn = std::strlen(QUARRIN_HOST_MODULE_SUFFIX);
    if (n < sn || std::strcmp(lib + n - sn, QUARRIN_HOST_MODULE_SUFFIX) != 0) return false;
    return (size_t)std::snprintf(out, size, "%.*s.ranges", (int)(n - sn), lib) < size;
}

OverlayManifestFunction* read_manifest_checked(const char* lib, int* count, uint64_t* pair, int* has_pair,
                                               int* provenance, uint32_t* segment, char* why, size_t why_size,
                                               bool* unsafe)
{
    *count = 0;
    if (unsafe) *unsafe = false;
    char man[1024];
    if (!manifest_path_of(lib, man, sizeof man)) {
        set_why(why, why_size, "no manifest name");
        return nullptr;
    }
    const int fd = open_cache_file(man, why, why_size);
    if (fd < 0) {
        struct stat st;
        if (unsafe) *unsafe = lstat(man, &st) == 0;
        return nullptr;
    }
    char via[64];
    fd_path(fd, via, sizeof via);
    OverlayManifestFunction* fns = parse_manifest(via, count, pair, has_pair, provenance, segment);
    close(fd);
    if (!fns) set_why(why, why_size, "missing, invalid or empty");
    return fns;
}

void* library_open_fd(int fd, char* err, size_t err_size)
{
    // The dynamic loader takes a name it has loaded before for the library
    // loaded then: a descriptor number reused after an earlier library's
    // descriptor was closed would hand back that other library. The file is
    // opened under a descriptor number no loaded library was opened under.
    static std::mutex s_name_mutex;
    std::lock_guard<std::mutex> lock(s_name_mutex);
    char via[64];
    int use = fd;
    int spare[64];
    int nspare = 0;
    for (; nspare < 64; nspare++) {
        fd_path(use, via, sizeof via);
        void* old = dlopen(via, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!old) break;
        dlclose(old);
        const int d = fcntl(fd, F_DUPFD_CLOEXEC, use + 1);
        if (d < 0) break;
        spare[nspare] = use = d;
    }
    fd_path(use, via, sizeof via);
    void* h = dlopen(via, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        set_why(err, err_size, e ? e : "unknown error");
    }
    for (int i = 0; i < nspare; i++) close(spare[i]);
    return h;
}

uint32_t segment_of_dir(const char* dir)
{
    size_t n = std::strlen(dir);
    while (n > 0 && dir[n - 1] == '/') n--;
    size_t b = n;
    while (b > 0 && dir[b - 1] != '/') b--;
    if (n - b != 9 || strncasecmp(dir + b, "seg-kseg", 8) != 0) return 0x80000000u;
    if (strncasecmp(dir + b, "seg-kuseg", 9) == 0) return 0x00000000u;
    if (strncasecmp(dir + b, "seg-kseg1", 9) == 0) return 0xA0000000u;
    return 0x80000000u;
}

uint32_t segment_of_path(const char* file_path)
{
    const char* slash = std::strrchr(file_path, '/');
    if (!slash) return 0x80000000u;
    char dir[1024];
    std::snprintf(dir, sizeof dir, "%.*s", (int)(slash - file_path), file_path);
    return segment_of_dir(dir);
}

}  // namespace ovl

namespace {

bool parse_hex8(const char* s, uint32_t* out)
{
    uint32_t v = 0;
    for (int k = 0; k < 8; k++) {
        const char c = s[k];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return true;
}

}  // namespace

extern "C" {

int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* content_crc)
{
    const size_t sn = std::strlen(QUARRIN_HOST_MODULE_SUFFIX), n = std::strlen(name);
    if (n != 17 + sn && n != 26 + sn) return 0;
    if (std::strcmp(name + n - sn, QUARRIN_HOST_MODULE_SUFFIX) != 0) return 0;
    uint32_t r, c, third;
    if (!parse_hex8(name, &r) || name[8] != '_' || !parse_hex8(name + 9, &c)) return 0;
    if (n == 26 + sn && (name[17] != '_' || !parse_hex8(name + 18, &third))) return 0;
    if (region) *region = r;
    if (content_crc) *content_crc = c;
    return 1;
}

int overlay_path_canonicalize(const char* path, char* out, size_t size)
{
    if (!path || !*path || !out || size == 0) return 0;
    char* r = realpath(path, nullptr);
    if (!r) return 0;
    const size_t n = std::strlen(r);
    const int ok = n < size;
    if (ok) std::memcpy(out, r, n + 1);
    std::free(r);
    return ok;
}

int overlay_path_canonicalize_handle(int fd, char* out, size_t size)
{
    char via[64];
    ovl::fd_path(fd, via, sizeof via);
    if (!out || size == 0) return 0;
    char buf[4096];
    const ssize_t n = readlink(via, buf, sizeof buf - 1);
    if (n <= 0 || (size_t)n >= size || buf[0] != '/') return 0;
    buf[n] = 0;
    // A file removed since it was opened reads back " (deleted)": it names no
    // file any more.
    static const char kDeleted[] = " (deleted)";
    if ((size_t)n >= sizeof kDeleted - 1 && std::strcmp(buf + n - (sizeof kDeleted - 1), kDeleted) == 0) return 0;
    std::memcpy(out, buf, (size_t)n + 1);
    return 1;
}

}  // extern "C"
