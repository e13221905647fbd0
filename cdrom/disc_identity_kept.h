// The last disc identity found, kept for its next asker: a launch identifies
// its disc while choosing it and again when mounting it, and an identity reads
// up to 16 MiB of the image. The kept answer is given only while the same path
// resolves to the same files, each with the same size, inode and change times;
// anything else identifies the disc afresh (and keeps that).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "cdrom/disc_identity.h"

namespace QuarrinV4 {

// identify_disc(path, expected_serial, expected_crc, check_crc, compute_crc, nullptr)
// with the same result.
DiscIdentity identify_disc_kept(const std::filesystem::path& path, const std::string& expected_serial,
                                uint32_t expected_crc, bool check_crc, bool compute_crc);
void forget_kept_disc_identity();

}  // namespace QuarrinV4
