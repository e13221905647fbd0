/*
 * Decides from ownership, mode bits and file type whether a folder or file can be changed by other
 * users. The folder checks open the path without following a link in its last place and examine
 * the descriptor, and private_mode holds the owner and write-bit rule shared by folders and
 * loadable files. The loadable-file path check adds a check of the parent folder, while the
 * text-file check has a looser rule of its own. Failures put a reason in the optional string.
 */
#include "platform/private_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarrin {

namespace {

void set_why(std::string* why, const std::string& text)
{
    if (why) *why = text;
}

// Owned by this user and writable by no one else.
bool private_mode(const struct stat& st, const char* what, std::string* why)
{
    // The effective user counts, so the answer follows the rights the process is running with.
    if (st.st_uid != geteuid()) {
        set_why(why, std::string(what) + " is owned by another user");
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        set_why(why, std::string(what) + " is writable by group or others");
        return false;
    }
    return true;
}

std::string parent_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/", "/a/b" gives "/a", and a bare name gives "." above.
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool is_private_folder_fd(int dir_fd, std::string* why)
{
    struct stat st;
    if (fstat(dir_fd, &st) != 0) {
        set_why(why, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_why(why, "not a folder");
        return false;
    }
    return private_mode(st, "the folder", why);
}

int open_private_folder(const std::string& given, bool create, std::string* why)
{
    // A trailing slash would make the system follow a link in the last place.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) {
        set_why(why, "empty path");
        return -1;
    }
    // A folder that already exists is no error here; it still has to pass the checks below. The
    // umask can only take bits away from 0700.
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        set_why(why, std::string("cannot make it: ") + std::strerror(errno));
        return -1;
    }
    // O_NOFOLLOW refuses a link in place of the folder; checking the opened
    // descriptor leaves no gap in which the path could be swapped.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_why(why, errno == ELOOP || errno == ENOTDIR ? "a link or not a folder" : std::strerror(errno));
        return -1;
    }
    // A failed check closes the descriptor here; on success the caller owns it and must close it.
    if (!is_private_folder_fd(fd, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool is_private_folder(const std::string& path, std::string* why)
{
    const int fd = open_private_folder(path, false, why);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool is_loadable_file_fd(int fd, std::string* why)
{
    struct stat st;
    // A failed fstat is reported with the same words as a wrong file type.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_why(why, "not a regular file");
        return false;
    }
    return private_mode(st, "the file", why);
}

bool is_loadable_file(const std::string& path, std::string* why)
{
    struct stat st;
    // lstat describes a link itself, so a link is refused even when its target would pass.
    if (lstat(path.c_str(), &st) != 0) {
        set_why(why, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        set_why(why, S_ISLNK(st.st_mode) ? "a link" : "not a regular file");
        return false;
    }
    if (!private_mode(st, "the file", why)) return false;
    // Kept apart from why so that the folder's reason can be given a prefix that tells it from the
    // file's own.
    std::string folder_why;
    if (!is_private_folder(parent_of(path), &folder_why)) {
        set_why(why, "its folder: " + folder_why);
        return false;
    }
    return true;
}

bool is_trusted_text_file(const std::string& path, std::string* why)
{
    // Unlike private_mode, this also accepts root as the owner, so a system-wide file in a
    // root-owned folder passes.
    auto trusted = [](const struct stat& st) {
        return (st.st_uid == geteuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH));
    };
    struct stat st, dst;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        set_why(why, "not a regular file");
        return false;
    }
    // The folder is looked up with stat, which follows links: a linked folder is judged by its
    // target, while the file itself may not be a link.
    if (stat(parent_of(path).c_str(), &dst) != 0 || !trusted(st) || !trusted(dst)) {
        set_why(why, "it or its folder can be changed by another user");
        return false;
    }
    return true;
}

}  // namespace Quarrin
