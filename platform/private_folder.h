// The two questions every subsystem that writes or loads files asks of the
// file system: is this a private folder of this user (so no one else can plant
// or swap files in it), and is this a file we may load or run.
#pragma once
#include <string>

namespace Quarrin {

// Opens `path` as a private folder of this user: a directory (not a link)
// owned by this user and not writable by group or others. With `create`, a
// missing folder is made first with mode 0700 (its parent must exist).
// Returns a close-on-exec descriptor of the folder, so that later opens
// inside it are resolved against the folder that was checked; -1 when the
// path is no such folder, with the reason in `why` (when given).
int open_private_folder(const std::string& path, bool create, std::string* why = nullptr);
// The same check on a descriptor already open.
bool is_private_folder_fd(int dir_fd, std::string* why = nullptr);
bool is_private_folder(const std::string& path, std::string* why = nullptr);

// A file we may load or run: a regular file (not a link) owned by this user,
// not writable by group or others, inside a private folder of this user.
bool is_loadable_file(const std::string& path, std::string* why = nullptr);
// The file half of that check on a descriptor already open (opened without
// following links): a regular file owned by this user, not writable by group
// or others.
bool is_loadable_file_fd(int fd, std::string* why = nullptr);

// A file whose text names a program to run or a place to write (a compiler
// path, a command, a redirect of a store): a regular file (not a link) that
// neither it nor its folder lets anyone but this user (or root) change.
bool is_trusted_text_file(const std::string& path, std::string* why = nullptr);

}  // namespace Quarrin
