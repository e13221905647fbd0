// Crash-safe file replacement: the new contents go to a temporary file beside
// the target, are flushed to disk, and the temporary is renamed over the
// target, so a reader (or a crash) sees either the old file or the new one.
#pragma once
#include <cstddef>
#include <string>

namespace Quarrin {

// Where atomic_write_file stopped, for callers that word their own messages.
enum class AtomicWriteStep { Create, Write, Flush, Replace };
struct AtomicWriteFailure {
    AtomicWriteStep step = AtomicWriteStep::Create;
    std::string temp_path;  // the temporary it wrote (already removed)
    int error = 0;          // errno of the failing call
};

// Writes `size` bytes as the new contents of `path`. Returns true on success;
// on failure fills `error` and `failure` (when given) and leaves any existing
// file untouched.
bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error = nullptr,
                       AtomicWriteFailure* failure = nullptr);
inline bool atomic_write_file(const std::string& path, const std::string& text, std::string* error = nullptr,
                              AtomicWriteFailure* failure = nullptr)
{
    return atomic_write_file(path, text.data(), text.size(), error, failure);
}

// The same through a temporary of the caller's naming (a format that other
// programs or a clean-up rely on); it must lie in the target's folder.
bool atomic_write_file_via(const std::string& path, const std::string& temp_path, const void* data, size_t size,
                           std::string* error = nullptr, AtomicWriteFailure* failure = nullptr);
// The same with the contents given as consecutive pieces (a header and a
// large body need not be joined in memory first).
struct WritePiece {
    const void* data;
    size_t size;
};
bool atomic_write_pieces_via(const std::string& path, const std::string& temp_path, const WritePiece* pieces,
                             size_t count, std::string* error = nullptr, AtomicWriteFailure* failure = nullptr);

// Makes a rename or a new name in the folder of `path` durable (fsync of the folder).
void sync_parent_folder(const std::string& path);

// Removes the temporaries that atomic_write_file of `path` left behind when
// its process was killed between creating one and renaming it: the regular
// files owned by this user and named exactly "<name>.tmp.<pid>" beside `path`
// (with `pid_suffix`, "<name>.<pid><pid_suffix>": a caller's own naming)
// whose pid is no running process (never this one's). Nothing else is
// touched. Each removal is reported on standard output; returns the count.
int remove_stale_temporaries(const std::string& path, const char* pid_suffix = nullptr);

// Reads a whole file. Returns false (and fills `error`) when it cannot be read.
bool read_whole_file(const std::string& path, std::string& out, std::string* error = nullptr);

} // namespace Quarrin
