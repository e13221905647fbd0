// A disc image as a random-access CD: sectors addressed by LBA (LBA 0 is the
// first sector of track 1, MSF 00:02:00), a track table, cooked (2048-byte)
// and raw (2352-byte) reads and a synthesised subchannel Q record. The image
// kind is chosen by extension: .chd, .cue (BINARY files concatenated with the
// sheet's gaps), anything else one plain file of 2352- or 2048-byte sectors.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct chd_file;

namespace PS1 {

struct CDTrack {
    int32_t number = 0;
    bool audio = false;
    uint32_t start_lba = 0;   // INDEX 01
    uint32_t pregap_lba = 0;  // first LBA of the track, pregap included
};

struct BinSegment {
    std::string path;
    std::ifstream stream;
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    bool raw = false;  // 2352-byte sectors, else 2048
};

struct BinSpan {
    uint32_t first_lba = 0;
    uint32_t count = 0;
    int32_t segment = -1;      // -1: a gap that reads as zeros
    uint32_t file_offset = 0;  // sectors from the start of the file
};

enum class CHDTrackMode : uint32_t {
    Mode1 = 0,         // 2048 user bytes stored
    Mode1Raw = 1,
    Mode2 = 2,         // 2336 bytes: subheaders, user data, EDC/ECC
    Mode2Form1 = 3,    // 2048 user bytes stored
    Mode2Form2 = 4,    // 2324 user bytes stored
    Mode2FormMix = 5,  // 2336 bytes, as Mode2
    Mode2Raw = 6,
    Audio = 7,
};

struct CHDSpan {
    uint32_t first_lba = 0;
    uint32_t count = 0;
    uint64_t frame_offset = 0;  // in 2448-byte frames
    CHDTrackMode mode = CHDTrackMode::Mode2Raw;
    bool data = false;          // false: a gap that reads as zeros
};

struct CHDState {
    chd_file* chd = nullptr;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int32_t cached_hunk = -1;
    uint32_t total_sectors = 0;
    std::vector<uint8_t> hunk;
    std::vector<CHDSpan> spans;
    ~CHDState();
};

struct ISOFileEntry {
    std::string name;  // without the ";1" version suffix
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_directory = false;
};

class ISOReader {
public:
    ISOReader() = default;
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return open_; }
    // Why the last Open failed, for messages; empty after a successful Open
    // until a CHD sector cannot be read, which then names its hunk and why.
    const std::string& LastError() const { return error_; }

    bool ReadSector(uint32_t lba, uint8_t* buffer2048);
    bool ReadRawSector(uint32_t lba, uint8_t* buffer2352);
    bool ReadSubChannelQ(uint32_t lba, uint8_t* q12, bool* generated);

    int TrackCount() const { return (int)tracks_.size(); }
    uint32_t TrackStartLBA(int track) const;
    uint32_t TrackPregapLBA(int track) const;
    bool TrackIsAudio(int track) const;
    const std::vector<CDTrack>& Tracks() const { return tracks_; }
    uint32_t GetSectorCount() const;
    std::optional<BinSpan> SpanForLBA(uint32_t lba) const;
    std::string GetVolumeID() const { return volume_id_; }
    std::string GetBinPath() const { return bin_path_; }
    bool IsCHD() const { return chd_ != nullptr; }

    // ISO9660 view of the data track.
    bool ParseVolumeDescriptor();
    static uint32_t Read733(const uint8_t* p);
    static bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& out);
    uint64_t GetRootDirectory() const { return (uint64_t)root_bytes_ << 32 | root_lba_; }
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t length);
    std::vector<ISOFileEntry> ListFiles(const std::string& directory);
    bool FindFile(const std::string& path, ISOFileEntry& out);
    uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t capacity);
    uint32_t GetFileSize(const std::string& path);

private:
    bool OpenBinaries(const std::string& path);
    bool OpenCHD(const std::string& path);
    bool Fail(std::string message);
    const CDTrack* FindTrack(int track) const;
    const CHDSpan* ReadCHDRaw(uint32_t lba, uint8_t* out2352, bool* gap);

    bool open_ = false;
    std::string volume_id_;
    std::string bin_path_;
    uint32_t root_lba_ = 0;
    uint32_t root_bytes_ = 0;
    std::vector<CDTrack> tracks_;
    std::vector<BinSegment> segments_;
    std::vector<BinSpan> spans_;
    uint32_t total_sectors_ = 0;
    std::unique_ptr<CHDState> chd_;
    std::string error_;
};

}  // namespace PS1
