/*
 * Finds the user's cache folder and works on entries of folders the caller holds open. The
 * functions keep no state and do not call one another. Those taking dir_fd leave that descriptor
 * open and reach entries relative to it, so they stay with the same folder even if its path is
 * renamed.
 */
#include "platform/cache_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarrin {

std::string user_cache_home()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return "";
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // "/home/u//" gives "/home/u/.cache"; a home of "/" is emptied first so that the result is
    // "/.cache" and not "//.cache".
    return (h == "/" ? "" : h) + "/.cache";
}

bool make_parent_folders(const std::string& path, std::string* why)
{
    // Each missing ancestor in turn, from the root down.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string folder = path.substr(0, at);
        if (folder.empty() || folder.back() == '/') continue;
        // A folder that already exists counts as success and keeps the mode it has.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            if (why) *why = "cannot make " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool touch_file_at(int dir_fd, const std::string& name)
{
    // The first entry is the access time, left as it is; the second is the write time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<FolderFile> regular_files_at(int dir_fd)
{
    std::vector<FolderFile> out;
    const int own = dup(dir_fd);  // closedir closes the descriptor it was given
    if (own < 0) return out;
    DIR* d = fdopendir(own);
    if (!d) {
        close(own);
        return out;
    }
    // The duplicate shares its read position with dir_fd, so without this a second call on the
    // same folder would start where the first one stopped.
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
        struct stat st;
        // An entry that vanished since readdir is skipped, and "." and ".." drop out as folders.
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({e->d_name, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec});
    }
    closedir(d);
    return out;
}

}  // namespace Quarrin
