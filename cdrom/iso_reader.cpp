/*
 * Presents a CHD, a plain image or the files of a cue sheet as one run of sectors numbered by LBA.
 * Open builds a list of spans, each covering stored sectors or a gap of silence, and a list of
 * tracks; every read then finds the span holding its LBA and converts that to a place in the file.
 * Whether chd_ is set decides which span list and read path apply. Reads move file streams and
 * replace the cached hunk, so two of them must not run at once on one reader.
 */
#include "cdrom/iso_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "cdrom/chd.h"
#include "cdrom/cue_sheet.h"
#include "cdrom/sector_codes.h"

namespace PS1 {
namespace fs = std::filesystem;

namespace {

// Leaves room for kLbaToAbsolute, so adding it to a valid LBA cannot wrap in 32 bits.
constexpr uint64_t kMaxLba = std::numeric_limits<uint32_t>::max() - kLbaToAbsolute;
constexpr int kMaxCHDTracks = 99;

struct ModeName {
    const char* keyword;
    CHDTrackMode mode;
};
constexpr ModeName kModes[] = {
    {"MODE1", CHDTrackMode::Mode1},           {"MODE1_RAW", CHDTrackMode::Mode1Raw},
    {"MODE2", CHDTrackMode::Mode2},           {"MODE2_FORM1", CHDTrackMode::Mode2Form1},
    {"MODE2_FORM2", CHDTrackMode::Mode2Form2}, {"MODE2_FORM_MIX", CHDTrackMode::Mode2FormMix},
    {"MODE2_RAW", CHDTrackMode::Mode2Raw},    {"AUDIO", CHDTrackMode::Audio},
};

// Where the 2048 user bytes of a cooked read start in a stored CHD frame.
size_t chd_user_offset(CHDTrackMode m)
{
    // Mode1 frames begin with user data. Mode1Raw has 12 sync and 4 header bytes first, which
    // makes 16. Mode2 and Mode2FormMix begin at the 8-byte subheader, and full raw Mode 2 sectors
    // have all three, 24 bytes.
    switch (m) {
    case CHDTrackMode::Mode1: return 0;
    case CHDTrackMode::Mode1Raw: return 16;
    case CHDTrackMode::Mode2:
    case CHDTrackMode::Mode2FormMix: return 8;
    default: return 24;
    }
}

bool is_ext(const std::string& path, const char* ext)
{
    return QuarrinV4::path_has_extension_ci(fs::path(path), ext);
}

}  // namespace

CHDState::~CHDState()
{
    // The pointer is null when opening failed before a CHD was obtained.
    if (chd) chd_close(chd);
}

ISOReader::~ISOReader() { Close(); }

// Brings the reader back to its unopened state and may be called repeatedly. error_ is left alone,
// so the last message can still be read after closing.
void ISOReader::Close()
{
    chd_.reset();
    segments_.clear();
    spans_.clear();
    tracks_.clear();
    total_sectors_ = 0;
    volume_id_.clear();
    bin_path_.clear();
    root_lba_ = root_bytes_ = 0;
    open_ = false;
}

// Drops whatever a half-finished open has built, then records why. It returns false so that
// callers can write `return Fail(...)`.
bool ISOReader::Fail(std::string message)
{
    Close();
    error_ = std::move(message);
    return false;
}

bool ISOReader::Open(const std::string& path)
{
    Close();
    error_.clear();
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return Fail(fmt::format("\"{}\" does not exist.", path));
    const bool ok = is_ext(path, ".chd") ? OpenCHD(path) : OpenBinaries(path);
    if (!ok) return false;
    // This must be set before the descriptor is parsed, because ReadSector refuses to work on a
    // closed reader.
    open_ = true;
    // A disc without an ISO9660 volume, such as an audio disc, still opens. Its root fields stay
    // 0, which makes directory listings empty.
    if (!ParseVolumeDescriptor()) {
        volume_id_.clear();
        root_lba_ = root_bytes_ = 0;
    }
    return true;
}

bool ISOReader::OpenBinaries(const std::string& path)
{
    std::vector<std::string> files;
    std::vector<QuarrinV4::CueTrackRef> cue_tracks;
    if (is_ext(path, ".cue")) {
        const QuarrinV4::CueSheet sheet = QuarrinV4::parse_cue_sheet(path);
        if (!sheet.ok) return Fail(fmt::format("The cue sheet \"{}\" could not be read.", path));
        if (sheet.files.empty()) return Fail(fmt::format("The cue sheet \"{}\" names no FILE.", path));
        if (sheet.has_non_binary_file())
            return Fail(fmt::format("The cue sheet \"{}\" names a file that is not BINARY.", path));
        for (const auto& f : sheet.files) files.push_back(f.resolved_path.string());
        // The sheet's tracks refer to files by index, so `files` and segments_ must keep the
        // sheet's order.
        cue_tracks = sheet.tracks;
    } else {
        files.push_back(path);
    }

    for (const auto& file : files) {
        BinSegment seg;
        seg.path = file;
        seg.stream.open(file, std::ios::binary);
        if (!seg.stream) return Fail(fmt::format("Could not open \"{}\".", file));
        seg.stream.seekg(0, std::ios::end);
        const std::streamoff size = seg.stream.tellg();
        if (size <= 0) return Fail(fmt::format("\"{}\" is empty or unreadable.", file));
        // The sector size is inferred from the file size: 2352000 bytes divide evenly by 2352 and
        // give 1000 raw sectors, while 2048000 do not and give 1000 sectors of 2048.
        seg.raw = size % (std::streamoff)kRawSectorBytes == 0;
        const uint64_t count = (uint64_t)size / (seg.raw ? kRawSectorBytes : kUserSectorBytes);
        // Checked while the count is still 64 bits wide, before the cast below could cut it.
        if (count > kMaxLba) return Fail(fmt::format("\"{}\" is too large for a disc image.", file));
        seg.sector_count = (uint32_t)count;
        segments_.push_back(std::move(seg));
    }

    // Spans and tracks; the running LBA counts gaps as well as file sectors.
    uint64_t running = 0;
    // Appends a span at the running LBA and advances past it, so spans follow one another without
    // holes. Segment -1 marks a gap with no file behind it; empty spans are skipped.
    auto add_span = [&](uint64_t count, int32_t segment, uint32_t offset) {
        if (!count) return;
        spans_.push_back(BinSpan{(uint32_t)running, (uint32_t)count, segment, offset});
        running += count;
    };
    // A track's sectors in the file begin at INDEX 00 when the sheet gives one, since that pregap
    // is stored there.
    auto start_in_file = [](const QuarrinV4::CueTrackRef& t) { return t.has_index00 ? t.index00 : t.index01; };
    for (size_t i = 0; i < segments_.size(); ++i) {
        BinSegment& seg = segments_[i];
        seg.first_lba = (uint32_t)running;
        // `cursor` is the first sector of this file that no span covers yet. Sectors are emitted
        // late, when a gap has to be placed or the file ends.
        uint32_t cursor = 0;
        for (size_t k = 0; k < cue_tracks.size(); ++k) {
            const auto& t = cue_tracks[k];
            if (t.file_index != i) continue;
            // The clamp keeps a track from starting before sectors already emitted or beyond the
            // end of the file, even if the sheet's indexes are out of order.
            const uint32_t s = std::min(std::max(start_in_file(t), cursor), seg.sector_count);
            if (s > cursor) add_span(s - cursor, (int32_t)i, cursor);
            const uint64_t pregap_lba = running;
            // A PREGAP is not in the file, so it pushes later sectors to higher LBAs. With INDEX
            // 01 at 500 and a PREGAP of 150, file sectors 0 to 499 keep their LBAs, the gap takes
            // 500 to 649, and file sector 500 lands at LBA 650.
            if (t.pregap > 0) add_span((uint64_t)t.pregap, -1, 0);
            // Steps over a pregap stored in the file: with INDEX 00 at 500 and INDEX 01 at 650, s
            // is 500 and the track starts 150 sectors later.
            const uint64_t start = running + (t.index01 > s ? t.index01 - s : 0);
            if (start > kMaxLba) return Fail(fmt::format("The cue sheet \"{}\" places a track beyond the disc.", path));
            tracks_.push_back(CDTrack{t.number, t.audio, (uint32_t)start, (uint32_t)pregap_lba});
            if (t.postgap <= 0) {
                cursor = s;
                continue;
            }
            // A postgap follows the track's own sectors, so those must be emitted now. They end
            // where the next track in this file begins, or at the end of the file.
            uint32_t e = seg.sector_count;
            for (size_t m = k + 1; m < cue_tracks.size(); ++m)
                if (cue_tracks[m].file_index == i) {
                    e = std::min(std::max(start_in_file(cue_tracks[m]), s), seg.sector_count);
                    break;
                }
            if (e > s) add_span(e - s, (int32_t)i, s);
            add_span((uint64_t)t.postgap, -1, 0);
            // Those sectors are done, so the next track continues from here: if it starts at file
            // sector 300 after a POSTGAP of 150, it gets LBA 450.
            cursor = e;
        }
        // Emits what is left of the file, which is all of it when no track refers to it.
        add_span(seg.sector_count - cursor, (int32_t)i, cursor);
        if (running > kMaxLba) return Fail(fmt::format("\"{}\" is too large for a disc image.", path));
    }
    total_sectors_ = (uint32_t)running;
    // Without any track from a cue, the image counts as a single data track starting at LBA 0.
    if (tracks_.empty()) tracks_.push_back(CDTrack{1, false, 0, 0});
    bin_path_ = segments_.front().path;
    return true;
}

bool ISOReader::OpenCHD(const std::string& path)
{
    chd_ = std::make_unique<CHDState>();
    std::string why;
    if (chd::open_explained(path.c_str(), &chd_->chd, &why) != CHDERR_NONE)
        return Fail(fmt::format("The CHD image \"{}\" {}.", path, why));
    const chd_header* h = chd_get_header(chd_->chd);
    // A hunk must hold a whole number of frames, because ReadCHDRaw takes each frame from a single
    // hunk.
    if (!h || !h->hunk_bytes || h->hunk_bytes % CHD_CD_FRAME_BYTES)
        return Fail(fmt::format("The CHD image \"{}\" does not hold CD frames.", path));
    chd_->hunk_bytes = h->hunk_bytes;
    chd_->frames_per_hunk = h->hunk_bytes / CHD_CD_FRAME_BYTES;
    chd_->hunk.assign(h->hunk_bytes, 0);

    uint64_t running = 0, frame_offset = 0;
    for (int n = 0; n < kMaxCHDTracks; ++n) {
        char meta[256] = {};
        uint32_t len = 0;
        bool v2 = true;
        // Asks for the newer metadata form first and the older one second; when neither exists at
        // index n, the track list has ended. Passing 255 for a zeroed 256-byte buffer keeps the
        // text terminated.
        chd_error e = chd_get_metadata(chd_->chd, CHD_CDROM_TRACK_METADATA2_TAG, (uint32_t)n, meta, 255, &len,
                                       nullptr, nullptr);
        if (e != CHDERR_NONE) {
            v2 = false;
            std::memset(meta, 0, sizeof meta);
            e = chd_get_metadata(chd_->chd, CHD_CDROM_TRACK_METADATA_TAG, (uint32_t)n, meta, 255, &len, nullptr,
                                 nullptr);
            if (e == CHDERR_METADATA_NOT_FOUND) break;
            if (e != CHDERR_NONE)
                return Fail(fmt::format("The CHD image \"{}\" has unreadable track metadata: {}.", path,
                                        chd_error_string(e)));
        }
        int track = 0, frames = 0, pregap = 0, postgap = 0;
        char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
        // Every field must be read, 8 in the newer form and 4 in the older, which has no pregap.
        // The limit of 63 leaves room for the terminator in each array.
        const bool parsed =
            v2 ? std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                             &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) == 8
               : std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type, subtype, &frames) == 4;
        if (!parsed) return Fail(fmt::format("The CHD image \"{}\" has malformed track metadata \"{}\".", path, meta));
        // Metadata indexes count from 0 and tracks from 1, so index n must describe track n + 1.
        if (track != n + 1)
            return Fail(fmt::format("The CHD image \"{}\" numbers its tracks out of order (track {} where {} was expected).",
                                    path, track, n + 1));
        if (frames <= 0) return Fail(fmt::format("The CHD image \"{}\" gives track {} no frames.", path, track));
        const ModeName* mode = nullptr;
        for (const auto& m : kModes)
            if (std::strcmp(m.keyword, type) == 0) mode = &m;
        if (!mode) return Fail(fmt::format("The CHD image \"{}\" gives track {} the unknown type \"{}\".", path, track, type));
        // Form 1 and Form 2 tracks are stored without their subheaders, so
        // their raw sectors (which the drive needs for XA and file filters)
        // cannot be rebuilt.
        if (mode->mode == CHDTrackMode::Mode2Form1 || mode->mode == CHDTrackMode::Mode2Form2)
            return Fail(fmt::format("The CHD image \"{}\" stores track {} as {}, without the sector subheaders this "
                                    "console needs; make the image from a raw (2352-byte) dump.",
                                    path, track, type));
        const bool audio = mode->mode == CHDTrackMode::Audio;
        const uint64_t pregap_lba = running;
        uint32_t stored_pregap = 0;
        if (v2 && pregap > 0) {
            // A PGTYPE starting with V means the pregap is stored and already counted in FRAMES;
            // otherwise it needs a gap span of its own. At LBA 5000 with 1000 frames and a pregap
            // of 150, both cases start the track at 5150, but the next one begins at 6000 in the
            // first and 6150 in the second.
            if (pgtype[0] == 'V' || pgtype[0] == 'v') {
                stored_pregap = (uint32_t)std::min(pregap, frames);
            } else {
                chd_->spans.push_back(CHDSpan{(uint32_t)running, (uint32_t)pregap, 0, mode->mode, false});
                running += (uint32_t)pregap;
            }
        }
        chd_->spans.push_back(CHDSpan{(uint32_t)running, (uint32_t)frames, frame_offset, mode->mode, true});
        tracks_.push_back(CDTrack{track, audio, (uint32_t)(running + stored_pregap), (uint32_t)pregap_lba});
        running += (uint32_t)frames;
        // Each track is padded in the CHD to a multiple of 4 frames, so 1001 frames occupy 1004.
        // The padding has no LBA, which is why this offset is kept apart from `running`.
        frame_offset += ((uint64_t)frames + 3) / 4 * 4;
        if (running > kMaxLba) return Fail(fmt::format("The CHD image \"{}\" is too large for a disc.", path));
    }
    if (tracks_.empty()) return Fail(fmt::format("The CHD image \"{}\" has no CD track metadata.", path));
    chd_->total_sectors = (uint32_t)running;
    bin_path_ = path;
    return true;
}

// Fetches the stored frame without converting its layout and returns its span, so the caller can
// choose the conversion by mode. Null means the LBA lies outside the spans or the read failed, and
// `gap` is only set once a span is found.
const CHDSpan* ISOReader::ReadCHDRaw(uint32_t lba, uint8_t* out, bool* gap)
{
    const CHDSpan* span = nullptr;
    for (const auto& s : chd_->spans)
        if (lba >= s.first_lba && lba - s.first_lba < s.count) {
            span = &s;
            break;
        }
    if (!span) return nullptr;
    *gap = !span->data;
    if (!span->data) {
        std::memset(out, 0, kRawSectorBytes);
        return span;
    }
    const uint64_t frame = span->frame_offset + (lba - span->first_lba);
    // With 8 frames per hunk, frame 1004 is frame 4 of hunk 125.
    const uint64_t hunk = frame / chd_->frames_per_hunk;
    const size_t at = (size_t)(frame % chd_->frames_per_hunk) * CHD_CD_FRAME_BYTES;
    // Half of the 32-bit maximum is the largest int32_t, so the hunk number also fits cached_hunk.
    if (hunk > std::numeric_limits<uint32_t>::max() / 2 || at + kRawSectorBytes > chd_->hunk.size()) return nullptr;
    // Neighbouring sectors usually share a hunk, and keeping the last one avoids decompressing it
    // for each sector.
    if ((int64_t)hunk != chd_->cached_hunk) {
        const chd_error err = chd_read(chd_->chd, (uint32_t)hunk, chd_->hunk.data());
        if (err != CHDERR_NONE) {
            // A failed read may have overwritten part of the buffer, so the hunk held before can
            // no longer be trusted.
            chd_->cached_hunk = -1;
            error_ = fmt::format("sector {} lies in hunk {} of the CHD image, which {}", lba, hunk,
                                 chd::read_failure_clause(err));
            return nullptr;
        }
        chd_->cached_hunk = (int32_t)hunk;
    }
    std::memcpy(out, chd_->hunk.data() + at, kRawSectorBytes);
    return span;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* buf)
{
    if (!open_ || !buf) return false;
    if (chd_) {
        uint8_t frame[kRawSectorBytes];
        bool gap = false;
        const CHDSpan* span = ReadCHDRaw(lba, frame, &gap);
        if (!span) return false;
        if (gap) {
            std::memset(buf, 0, kUserSectorBytes);
        } else if (span->mode == CHDTrackMode::Audio) {
            // Same bytes as a .bin gives: samples in little-endian order.
            for (size_t i = 0; i < kUserSectorBytes; i += 2) {
                buf[i] = frame[24 + i + 1];
                buf[i + 1] = frame[24 + i];
            }
        } else {
            std::memcpy(buf, frame + chd_user_offset(span->mode), kUserSectorBytes);
        }
        return true;
    }
    const auto span = SpanForLBA(lba);
    if (!span) return false;
    if (span->segment < 0) {
        std::memset(buf, 0, kUserSectorBytes);
        return true;
    }
    BinSegment& seg = segments_[(size_t)span->segment];
    // Turns the disc position into one within the file: in a span starting at LBA 650 with file
    // offset 500, LBA 652 is file sector 502.
    const uint64_t sector = (uint64_t)(lba - span->first_lba) + span->file_offset;
    // In a raw file the 24 bytes of sync, header and subheader are skipped; a 2048-byte sector has
    // nothing before its data.
    const uint64_t pos = seg.raw ? sector * kRawSectorBytes + 24 : sector * kUserSectorBytes;
    // An earlier read that hit the end leaves error flags set, and the seek would fail until they
    // are cleared.
    seg.stream.clear();
    if (!seg.stream.seekg((std::streamoff)pos)) {
        seg.stream.clear();
        return false;
    }
    seg.stream.read(reinterpret_cast<char*>(buf), kUserSectorBytes);
    // A short read counts as failure, though buf may then already hold part of the sector.
    const bool ok = seg.stream.gcount() == (std::streamsize)kUserSectorBytes;
    seg.stream.clear();
    return ok;
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* buf)
{
    if (!open_ || !buf) return false;
    if (chd_) {
        uint8_t frame[kRawSectorBytes];
        bool gap = false;
        const CHDSpan* span = ReadCHDRaw(lba, frame, &gap);
        if (!span) return false;
        if (gap) {
            std::memset(buf, 0, kRawSectorBytes);
            return true;
        }
        switch (span->mode) {
        case CHDTrackMode::Audio:
            // CHD keeps CD audio big-endian; the system's samples are little-endian.
            for (size_t i = 0; i < kRawSectorBytes; i += 2) {
                buf[i] = frame[i + 1];
                buf[i + 1] = frame[i];
            }
            break;
        // Only the 2048 user bytes are stored, so the full sector is built again from them and the
        // LBA.
        case CHDTrackMode::Mode1:
            cd_encode_mode1(buf, lba, frame);
            break;
        case CHDTrackMode::Mode2:
        case CHDTrackMode::Mode2FormMix:
            // These frames lack the 16 bytes of sync and header. They are written first, and the
            // stored 2336 bytes follow.
            cd_write_sync_header(buf, lba, 2);
            std::memcpy(buf + 16, frame, kRawSectorBytes - 16);
            break;
        default:
            std::memcpy(buf, frame, kRawSectorBytes);
            break;
        }
        return true;
    }
    const auto span = SpanForLBA(lba);
    if (!span) return false;
    if (span->segment < 0) {
        std::memset(buf, 0, kRawSectorBytes);
        return true;
    }
    BinSegment& seg = segments_[(size_t)span->segment];
    // A file of 2048-byte sectors has no raw form to give, so this fails even where ReadSector
    // succeeds. Gaps were answered above and work for either kind.
    if (!seg.raw) return false;
    const uint64_t sector = (uint64_t)(lba - span->first_lba) + span->file_offset;
    seg.stream.clear();
    if (!seg.stream.seekg((std::streamoff)(sector * kRawSectorBytes))) {
        seg.stream.clear();
        return false;
    }
    seg.stream.read(reinterpret_cast<char*>(buf), kRawSectorBytes);
    const bool ok = seg.stream.gcount() == (std::streamsize)kRawSectorBytes;
    seg.stream.clear();
    return ok;
}

// The Q data is calculated from the track list and not read from the image, so `generated` is
// always set to true on success.
bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t* q, bool* generated)
{
    if (!q || !generated || !open_) return false;
    int track = 1;
    // The last track starting at or before the LBA wins, which relies on ascending starts. A
    // pregap therefore counts towards the track before it: with starts at 0 and 650, LBA 600 is
    // track 1 at 00:08:00.
    for (const auto& t : tracks_)
        if (t.start_lba <= lba) track = t.number;
    const CDTrack* row = FindTrack(track);
    uint32_t rel = lba;
    if (row) rel = lba >= row->start_lba ? lba - row->start_lba : 0;
    const uint32_t abs = lba + kLbaToAbsolute;
    // The low digit 1 says the bytes hold a position, and the high digit 4 marks a data track.
    q[0] = row && row->audio ? 0x01 : 0x41;
    q[1] = to_bcd((uint32_t)track % 100);
    q[2] = 0x01;
    q[3] = to_bcd(rel / 4500 % 100);
    q[4] = to_bcd(rel / 75 % 60);
    q[5] = to_bcd(rel % 75);
    q[6] = to_bcd(abs / 4500 % 100);
    q[7] = to_bcd(abs / 75 % 60);
    q[8] = to_bcd(abs % 75);
    q[9] = 0;
    const uint16_t crc = cd_subq_crc(q);
    q[10] = (uint8_t)crc;
    q[11] = (uint8_t)(crc >> 8);
    *generated = true;
    return true;
}

const CDTrack* ISOReader::FindTrack(int track) const
{
    // Searches by the number the sheet or CHD gave, which need not match the position in the list.
    for (const auto& t : tracks_)
        if (t.number == track) return &t;
    return nullptr;
}

uint32_t ISOReader::TrackStartLBA(int track) const
{
    const CDTrack* t = FindTrack(track);
    // An unknown track gives 0, which is also a valid start for the first track.
    return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int track) const
{
    const CDTrack* t = FindTrack(track);
    return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int track) const
{
    const CDTrack* t = FindTrack(track);
    return t && t->audio;
}

uint32_t ISOReader::GetSectorCount() const
{
    if (!open_) return 0;
    return chd_ ? chd_->total_sectors : total_sectors_;
}

std::optional<BinSpan> ISOReader::SpanForLBA(uint32_t lba) const
{
    // Subtracting after the first comparison avoids adding first_lba and count, which could wrap.
    for (const auto& s : spans_)
        if (lba >= s.first_lba && lba - s.first_lba < s.count) return s;
    return std::nullopt;
}

}  // namespace PS1
