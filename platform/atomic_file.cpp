/*
 * Replaces files by way of a temporary and a rename, clears up temporaries whose process is gone,
 * and reads files whole. The simpler write functions narrow down to atomic_write_pieces_via, which
 * creates, writes, flushes and renames in that order. No state is kept between calls: writer and
 * clean-up are tied together only by the temporary's name, which carries the writer's pid.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarrin {

namespace {

// The error number is passed in, not read from errno here, because callers run close() or unlink()
// first and those may change it.
void set_error(std::string* error, const std::string& what, const std::string& path, int err)
{
    if (error) *error = what + " " + path + ": " + std::strerror(err);
}

void set_failure(AtomicWriteFailure* failure, AtomicWriteStep step, const std::string& tmp, int err)
{
    if (failure) *failure = AtomicWriteFailure{step, tmp, err};
}

// "a/b.txt" gives "a", "/b.txt" gives "/", and a bare "b.txt" gives "." so that the result can
// always be opened as a folder.
std::string dir_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Shared by atomic_write_file and remove_stale_temporaries: a change here makes the clean-up miss
// files written under the old infix.
constexpr const char kTempInfix[] = ".tmp.";

// The pid a temporary's name ends in: decimal digits as std::to_string writes
// a positive pid (no sign, no leading zero); 0 when the text is not that.
pid_t pid_of_suffix(const char* s)
{
    // Also turns away the empty text, whose terminating null is below '1'.
    if (*s < '1' || *s > '9') return 0;
    long long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return 0;
        v = v * 10 + (*s - '0');
        // Tested after each digit, so v cannot overflow however long the text is: 2147483648
        // already gives 0.
        if (v > INT_MAX) return 0;
    }
    return (pid_t)v;
}

// Whether a process with this pid exists; one that is not ours to signal
// still exists.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

} // namespace

// With pid 42, "/a/b" is written through "/a/b.tmp.42", so two processes replacing the same target
// do not share a temporary.
bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error,
                       AtomicWriteFailure* failure)
{
    // The temporary lives in the target's folder so that rename() stays on one file system.
    return atomic_write_file_via(path, path + kTempInfix + std::to_string((long)getpid()), data, size, error,
                                 failure);
}

bool atomic_write_file_via(const std::string& path, const std::string& tmp, const void* data, size_t size,
                           std::string* error, AtomicWriteFailure* failure)
{
    const WritePiece whole{data, size};
    return atomic_write_pieces_via(path, tmp, &whole, 1, error, failure);
}

bool atomic_write_pieces_via(const std::string& path, const std::string& tmp, const WritePiece* pieces, size_t count,
                             std::string* error, AtomicWriteFailure* failure)
{
    // O_TRUNC empties a leftover of the same name. The new file's mode (0644 less the umask) is
    // what the target ends up with, since the rename does not carry over the old file's mode.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        set_error(error, "cannot create", tmp, err);
        set_failure(failure, AtomicWriteStep::Create, tmp, err);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const char* p = static_cast<const char*>(pieces[i].data);
        size_t left = pieces[i].size;
        while (left > 0) {
            // write() may take fewer bytes than asked: with 10 left and 4 taken, p moves on by 4
            // and the loop goes round for the other 6.
            ssize_t n = write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                close(fd);
                unlink(tmp.c_str());
                set_error(error, "cannot write", tmp, err);
                set_failure(failure, AtomicWriteStep::Write, tmp, err);
                return false;
            }
            p += n;
            left -= (size_t)n;
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        set_error(error, "cannot flush", tmp, err);
        set_failure(failure, AtomicWriteStep::Flush, tmp, err);
        return false;
    }
    // The rename comes after the flush; the other way round, a crash could leave the target's name
    // on contents that never reached the disk. If it fails, the message names the target while
    // `failure` carries the temporary.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        set_error(error, "cannot replace", path, err);
        set_failure(failure, AtomicWriteStep::Replace, tmp, err);
        return false;
    }
    // Make the rename itself durable.
    sync_parent_folder(path);
    return true;
}

// Failures are not reported: by the time this runs in a write, the rename has happened and the new
// contents are in place.
void sync_parent_folder(const std::string& path)
{
    int dfd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

int remove_stale_temporaries(const std::string& path, const char* pid_suffix)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return 0;
    // For a target "db" the prefix is "db.tmp." by default, or "db." when the caller gives a
    // suffix.
    const std::string prefix = name + (pid_suffix ? "." : kTempInfix);
    const std::string suffix = pid_suffix ? pid_suffix : "";
    const std::string dir = dir_of(path);
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    const int dfd = dirfd(d);
    int removed = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string pid_text = e->d_name + prefix.size();
        // The length test must come first, as the subtraction would wrap round for a shorter text.
        // With the suffix ".part", "db.123.part" leaves "123.part" here and "123" after the
        // resize.
        if (pid_text.size() < suffix.size() || pid_text.compare(pid_text.size() - suffix.size(), suffix.size(), suffix))
            continue;
        pid_text.resize(pid_text.size() - suffix.size());
        const pid_t pid = pid_of_suffix(pid_text.c_str());
        // This process's own pid is spared because another of its threads may be in the middle of
        // a write.
        if (pid == 0 || pid == getpid() || process_exists(pid)) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlinkat(dfd, e->d_name, 0) != 0) continue;
        removed++;
        // Without a slash, npos + 1 wraps to 0 and the printed folder part is empty.
        std::printf("quarrin: removed %s%s, a temporary that process %ld left unfinished when it ended\n",
                    path.substr(0, slash + 1).c_str(), e->d_name, (long)pid);
    }
    closedir(d);
    return removed;
}

bool read_whole_file(const std::string& path, std::string& out, std::string* error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        set_error(error, "cannot open", path, errno);
        return false;
    }
    // `out` keeps its old contents when the open fails, but holds whatever was read so far when a
    // read fails.
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. errno is
    // saved before fclose can change it.
    const bool ok = !std::ferror(f);
    const int err = errno;
    std::fclose(f);
    if (!ok) set_error(error, "cannot read", path, err);
    return ok;
}

} // namespace Quarrin
