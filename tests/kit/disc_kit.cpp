/*
 * Builds disc images in memory and on disk for tests, with contents computed from fixed formulas
 * so that repeated calls agree. The data track and the generated audio are written as two raw
 * track files, and a cue sheet ties them together. A separate helper edits a directory record in
 * user sectors, so it has to run before they are encoded.
 */
#include "tests/kit/disc_kit.h"

#include <cmath>
#include <cstring>

#include "cdrom/sector_codes.h"
#include "tests/kit/paths.h"

namespace qtest::disc {

std::string audio_sectors(uint32_t count, uint32_t seed)
{
    // Two different tones with a little noise: compressible like music, and
    // no sample whose two bytes are equal for long.
    std::string out(count * PS1::kRawSectorBytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    const size_t samples = out.size() / 4;
    for (size_t n = 0; n < samples; ++n) {
        x = x * 1103515245u + 12345u;
        // The top four bits give 0 to 15, so the noise runs from -8 to 7.
        const int noise = (int)(x >> 28) - 8;
        const int left = (int)(9000 * std::sin((double)n * (seed + 3) * 0.0627)) + noise;
        const int period = 200 + (int)seed * 10;
        const int phase = (int)(n % (size_t)period);
        // A triangle wave: with seed 2 the period is 220, so it climbs from -6000 at phase 0 to
        // 7200 at phase 110, before noise.
        const int right = (phase < period / 2 ? phase : period - phase) * 120 - 6000 + noise;
        out[4 * n] = (char)(left & 0xFF);
        out[4 * n + 1] = (char)((left >> 8) & 0xFF);
        out[4 * n + 2] = (char)(right & 0xFF);
        out[4 * n + 3] = (char)((right >> 8) & 0xFF);
    }
    return out;
}

std::vector<UserSector> kit_data_track(std::string* file_bin, uint32_t* file_bin_lba)
{
    IsoBuilder iso("QUARRIN_TEST");
    iso.add_file("SYSTEM.CNF", system_cnf("SLUS_123.45"));
    std::string exe(4096, '\0');
    std::memcpy(exe.data(), "PS-X EXE", 8);
    iso.add_file("SLUS_123.45", exe);
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7 + 3);
    iso.add_file("DATA/FILE.BIN", data);
    iso.add_file("DATA/SUB/DEEP.BIN", std::string(100, 'D'));
    iso.set_min_sectors(kKitDataSectors);
    // Counts on DEEP.BIN being laid out last and its 100 bytes fitting one sector; the fill
    // overwrites whatever follows.
    auto user = iso.build();
    // Fill the unused tail so every sector differs.
    const uint32_t used = iso.lba_of("DATA/SUB/DEEP.BIN") + 1;
    for (uint32_t l = used; l < user.size(); ++l)
        for (int i = 0; i < 2048; ++i) user[l][i] = (uint8_t)(l * 31 + i);
    if (file_bin) *file_bin = data;
    if (file_bin_lba) *file_bin_lba = iso.lba_of("DATA/FILE.BIN");
    return user;
}

KitDisc write_kit_disc(const std::string& dir, const std::string& stem)
{
    KitDisc k;
    k.cue = dir + "/" + stem + ".cue";
    k.bin1 = dir + "/" + stem + " (Track 1).bin";
    k.bin2 = dir + "/" + stem + " (Track 2).bin";
    const auto user = kit_data_track(&k.file_bin, &k.file_bin_lba);
    // Taken from the built volume, since kKitDataSectors is only a minimum.
    k.data_sectors = (uint32_t)user.size();
    k.audio_sectors = kKitAudioSectors;
    write_file(k.bin1, encode_mode2_form1(user, 0));
    write_file(k.bin2, audio_sectors(k.audio_sectors, 2));
    CueFileSpec f1{stem + " (Track 1).bin", {CueTrackSpec{1, "MODE2/2352"}}};
    // The 150 pregap sectors are in the file, leaving 300 of its 450 from INDEX 01 on.
    CueFileSpec f2{stem + " (Track 2).bin", {CueTrackSpec{2, "AUDIO", 0, 150}}};
    write_file(k.cue, cue_text({f1, f2}));
    return k;
}

void set_record_size(std::vector<UserSector>& user, uint32_t dir_lba, const std::string& name, uint32_t bytes)
{
    uint8_t* dir = user.at(dir_lba).data();
    // A zero length byte ends the walk, which stays within this one sector.
    for (size_t off = 0; off < 2048 && dir[off]; off += dir[off]) {
        const size_t len = dir[off + 32];
        // A file's recorded name carries its version (";1").
        const bool named = len >= name.size() && std::memcmp(dir + off + 33, name.data(), name.size()) == 0 &&
                           (len == name.size() || dir[off + 33 + name.size()] == ';');
        if (named) {
            // Little-endian at 10 to 13, big-endian mirrored at 17 down to 14: 5000 (0x1388) gives
            // 88 13 00 00 00 00 13 88.
            for (int i = 0; i < 4; ++i) dir[off + 10 + i] = dir[off + 17 - i] = (uint8_t)(bytes >> (8 * i));
            return;
        }
    }
    ADD_FAILURE() << "no record " << name << " in the directory at sector " << dir_lba;
}

}  // namespace qtest::disc
