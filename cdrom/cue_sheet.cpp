/*
 * Turns the text of a cue sheet into lists of files and tracks. parse_cue_sheet feeds each line to
 * a Parser, whose fields carry state from one line to the next: FILE adds a file, TRACK opens a
 * track, PREGAP and INDEX 00 fill in its details, and INDEX 01 appends it to the sheet. Names are
 * resolved and looked up on disk during parsing, so the CueSheet queries work from stored results
 * and touch no files.
 */
#include "cdrom/cue_sheet.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>

#include "cdrom/dir_listing.h"
#include "config/host_path.h"

namespace QuarrinV4 {
namespace fs = std::filesystem;

namespace {

char upper(char c) { return (char)std::toupper((unsigned char)c); }

bool equal_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next whitespace-delimited word at or after `pos`; pos moves past it.
std::string_view next_word(std::string_view s, size_t& pos)
{
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    const size_t start = pos;
    while (pos < s.size() && !is_blank(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

bool is_regular_entry(const fs::path& p)
{
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// mm:ss:ff fields as frames; negative fields or values beyond 32 bits are not positions.
bool frames_of(int mm, int ss, int ff, int64_t limit, int64_t& out)
{
    if (mm < 0 || ss < 0 || ff < 0) return false;
    // The sum is made in 64 bits, so the limit is tested before a caller narrows it. 00:02:00
    // gives (0 * 60 + 2) * 75 = 150 frames; seconds and frames are not range-checked, so 00:00:80
    // is simply 80.
    out = cue_msf_frames(mm, ss, ff);
    return out <= limit;
}

// current is set from a TRACK line until its INDEX 01, last from there until the next TRACK or
// FILE. PREGAP therefore applies to the open track and POSTGAP to the one just appended.
struct Parser {
    CueSheet sheet;
    fs::path folder;
    int current = -1;  // track being described, -1 = none
    bool audio = false;
    uint32_t index00 = 0;
    bool has_index00 = false;
    int32_t pregap = 0;
    int last = -1;  // number of the last track appended, -1 = none

    void reset()
    {
        // A track still waiting for its INDEX 01 is dropped here. audio needs no reset, because a
        // TRACK line sets it before an INDEX line can use it.
        current = -1;
        index00 = 0;
        has_index00 = false;
        pregap = 0;
        last = -1;
    }

    // `rest` is the original line after the FILE keyword.
    void file_line(std::string_view rest)
    {
        reset();
        std::string name;
        size_t pos = 0;
        const size_t q = rest.find('"');
        if (q != std::string_view::npos) {
            const size_t close = rest.find('"', q + 1);
            if (close == std::string_view::npos || close == q + 1) return;
            name = std::string(rest.substr(q + 1, close - q - 1));
            pos = close + 1;
        } else {
            const std::string_view w = next_word(rest, pos);
            if (w.empty()) return;
            name = std::string(w);
        }
        const std::string_view type = next_word(rest, pos);
        CueFileRef f;
        f.name = name;
        f.binary = equal_ci(type, "BINARY");
        f.resolved_path = resolve_cue_relative_file(folder, name);
        f.exists = is_regular_entry(f.resolved_path);
        sheet.files.push_back(std::move(f));
    }

    void line(std::string text)
    {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Keywords are matched in an upper-case copy. It has the same length as text, so pos is
        // valid in both and a file name keeps its own case.
        std::string up = text;
        for (char& c : up) c = upper(c);

        // Keywords count only as the first word of a line, so TITLE "Profile"
        // or a REM mentioning a file never reads as a FILE line.
        size_t pos = 0;
        const std::string_view first = next_word(up, pos);
        if (first == "FILE") {
            file_line(std::string_view(text).substr(pos));
            return;
        }

        int n = 0, mm = 0, ss = 0, ff = 0;
        char type[32] = {};
        int64_t frames = 0;
        if (first == "TRACK") {
            if (std::sscanf(up.c_str(), " TRACK %d %31s", &n, type) != 2) return;
            current = n;
            audio = std::string_view(type).find("AUDIO") != std::string_view::npos;
            index00 = 0;
            has_index00 = false;
            pregap = 0;
            last = -1;
        } else if (first == "PREGAP") {
            if (std::sscanf(up.c_str(), " PREGAP %d:%d:%d", &mm, &ss, &ff) != 3) return;
            if (current > 0 && frames_of(mm, ss, ff, std::numeric_limits<int32_t>::max(), frames))
                pregap = (int32_t)frames;
        } else if (first == "POSTGAP") {
            if (std::sscanf(up.c_str(), " POSTGAP %d:%d:%d", &mm, &ss, &ff) != 3) return;
            if (last >= 0 && !sheet.tracks.empty() && sheet.tracks.back().number == last &&
                frames_of(mm, ss, ff, std::numeric_limits<int32_t>::max(), frames))
                sheet.tracks.back().postgap = (int32_t)frames;
        } else if (first == "INDEX") {
            if (std::sscanf(up.c_str(), " INDEX %d %d:%d:%d", &n, &mm, &ss, &ff) != 4) return;
            if (current < 0 || sheet.files.empty()) return;
            if (!frames_of(mm, ss, ff, std::numeric_limits<uint32_t>::max(), frames)) return;
            // INDEX 00 is only held until INDEX 01 appends the track. With 03:10:00 and 03:12:00
            // the track gets index00 = 14250 and index01 = 14400. Higher index numbers are
            // ignored.
            if (n == 0) {
                index00 = (uint32_t)frames;
                has_index00 = true;
            } else if (n == 1) {
                CueTrackRef t;
                t.number = current;
                t.audio = audio;
                t.file_index = sheet.files.size() - 1;
                t.index01 = (uint32_t)frames;
                t.index00 = index00;
                t.has_index00 = has_index00;
                t.pregap = pregap;
                sheet.tracks.push_back(t);
                last = current;
                // A second INDEX 01 then meets current < 0 above and is ignored, so a TRACK line
                // adds at most one track.
                current = -1;
            }
        }
    }
};

}  // namespace

bool CueSheet::usable() const
{
    if (!ok || files.empty()) return false;
    for (const auto& f : files)
        if (!f.binary || !f.exists) return false;
    return true;
}

bool CueSheet::has_non_binary_file() const
{
    for (const auto& f : files)
        if (!f.binary) return true;
    return false;
}

uint64_t CueSheet::data_file_index() const
{
    for (const auto& t : tracks)
        if (!t.audio && t.file_index < files.size()) return t.file_index;
    // 0 is also the index of a real first file, so a caller must check that files is not empty
    // before using it as a subscript.
    return 0;
}

CueSheet parse_cue_sheet(const fs::path& path)
{
    Parser p;
    std::ifstream in(path, std::ios::binary);
    if (!in) return p.sheet;
    p.sheet.ok = true;
    // The folder must be known before the first line, since a FILE line resolves its name at once.
    p.folder = path.parent_path();
    std::string text;
    while (std::getline(in, text)) p.line(std::move(text));
    return p.sheet;
}

fs::path resolve_cue_relative_file(const fs::path& folder, const std::string& name)
{
    std::string n = name;
    for (char& c : n)
        if (c == '\\') c = '/';
    const fs::path candidate = host_path_is_absolute(fs::path(n)) ? fs::path(n) : folder / n;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;

    const fs::path parent = candidate.parent_path();
    // A sheet opened by its bare name has an empty parent, which cannot be listed; "." is listed
    // instead, while the returned path stays free of that prefix.
    const fs::path folder_to_list = parent.empty() ? fs::path(".") : parent;
    const std::string want = candidate.filename().string();
    if (!fs::is_directory(folder_to_list, ec)) return candidate;
    // Only the last part of the name is matched ignoring case. Sorted order makes the choice
    // repeatable when two entries differ only in case.
    for (const auto& entry : PS1::list_folder_sorted(folder_to_list))
        if (equal_ci(entry.filename().string(), want)) return parent / entry.filename();
    return candidate;
}

bool path_has_extension_ci(const fs::path& path, std::string_view ext)
{
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && equal_ci(std::string_view(name).substr(dot), ext);
}

}  // namespace QuarrinV4
