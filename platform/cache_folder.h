// The per-user cache folder of this host and the few file-system calls a
// cache kept in it needs: folders made private as they are created, the last
// write time of an entry, and the regular files of a folder with their times.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Quarrin {

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; empty when
// there is no home directory ($HOME unset, empty or not absolute).
std::string user_cache_home();

// Makes the missing folders above `path` with mode 0700 (the folder itself is
// left to open_private_folder). False with the reason in `why`.
bool make_parent_folders(const std::string& path, std::string* why = nullptr);

// Sets the last write time of the entry `name` of an open folder to now,
// without following a link.
bool touch_file_at(int dir_fd, const std::string& name);

struct FolderFile {
    std::string name;
    int64_t mtime_ns = 0;  // last write time
};
// The regular files (not links, not folders) of an open folder.
std::vector<FolderFile> regular_files_at(int dir_fd);

}  // namespace Quarrin
