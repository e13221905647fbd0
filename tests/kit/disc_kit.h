// Test-side disc kit: ISO9660 volumes, 2048- and 2352-byte images with EDC/ECC,
// CD-DA tracks and cue sheets (the writers of tools/mkdisc), plus a CD-DA test
// pattern and one standard two-track disc that several test programs share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkdisc/disc_image.h"

namespace qtest::disc {

// The image writers are the mkdisc tool's (tools/mkdisc/disc_image.h).
using Quarrin::disc::UserSector;
using Quarrin::disc::directory_record;
using Quarrin::disc::encode_mode2_form1;
using Quarrin::disc::encode_mode1;
using Quarrin::disc::cooked_bytes;
using Quarrin::disc::CueTrackSpec;
using Quarrin::disc::CueFileSpec;
using Quarrin::disc::cue_text;
using Quarrin::disc::msf_text;

// An ISO9660 volume builder whose volume id defaults to the kit's.
class IsoBuilder : public Quarrin::disc::IsoBuilder {
public:
    explicit IsoBuilder(std::string volume_id = "QUARRIN_TEST") : Quarrin::disc::IsoBuilder(std::move(volume_id)) {}
};

// A typical SYSTEM.CNF naming the boot file cdrom:\<boot>;1.
inline std::string system_cnf(const std::string& boot_file = "SLUS_123.45")
{
    return Quarrin::disc::system_cnf(boot_file);
}

// Sets the data length that the record named `name` in the directory at sector
// `dir_lba` claims (both byte orders), for images that lie about a size.
void set_record_size(std::vector<UserSector>& user, uint32_t dir_lba, const std::string& name, uint32_t bytes);

// CD-DA sectors: 16-bit little-endian stereo, a pattern that differs in every byte
// position so that swapped or shifted samples show.
std::string audio_sectors(uint32_t count, uint32_t seed);

// The standard kit disc: <stem>.cue naming "<stem> (Track 1).bin" (Mode 2, 2352
// bytes, an ISO9660 volume "QUARRIN_TEST" with SYSTEM.CNF booting SLUS_123.45,
// a DATA folder with FILE.BIN and a SUB folder) and "<stem> (Track 2).bin" (CD-DA
// with INDEX 00 00:00:00 and INDEX 01 00:02:00).
struct KitDisc {
    std::string cue, bin1, bin2;
    uint32_t data_sectors = 0;   // track 1
    uint32_t audio_sectors = 0;  // track 2 file, pregap included
    uint32_t leadout() const { return data_sectors + audio_sectors; }
    uint32_t track2_pregap_lba() const { return data_sectors; }
    uint32_t track2_start_lba() const { return data_sectors + 150; }
    std::string file_bin;          // contents of DATA/FILE.BIN
    uint32_t file_bin_lba = 0;
};
constexpr uint32_t kKitDataSectors = 400;
constexpr uint32_t kKitAudioSectors = 150 + 300;
KitDisc write_kit_disc(const std::string& dir, const std::string& stem = "game");
// The data track's user sectors of the kit disc (the same on every call).
std::vector<UserSector> kit_data_track(std::string* file_bin = nullptr, uint32_t* file_bin_lba = nullptr);

}  // namespace qtest::disc
