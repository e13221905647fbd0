// The debug server's one output folder: a private folder of this user that
// holds the access token and every file a command writes. Files are opened
// from the folder's descriptor, never by a path a client could point
// elsewhere: a client names a file by relative components of [A-Za-z0-9._-]
// (no "." or "..", at most four levels), links are not followed, and each
// file is written under a temporary name and renamed into place.
#pragma once
#include <cstdio>
#include <string>

// Opens (making it 0700 when absent) and checks the folder; false with the
// reason when it is not a private folder of this user.
bool debug_out_open(const std::string& dir, std::string* why);
void debug_out_close(void);
const std::string& debug_out_dir(void);

// A client's file name, as described above.
bool debug_out_name_ok(const char* rel);

// A file being written in the folder.
struct DebugOutFile {
    FILE* f = nullptr;
    int dir_fd = -1;  // the folder that holds the file (owned)
    std::string tmp, leaf;
};
// Starts writing `rel` (already checked); false when its folder is missing,
// a link is in the way or the temporary cannot be made.
bool debug_out_begin(DebugOutFile* out, const char* rel, int mode = 0644);
// Flushes and renames the file into place; false (nothing left behind) when that fails.
bool debug_out_commit(DebugOutFile* out);
void debug_out_discard(DebugOutFile* out);

// The access token file "debug-token" (mode 0600), its full path, and its removal.
bool debug_out_write_token(const char* token, std::string* path);
void debug_out_remove_token(void);
