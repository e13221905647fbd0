/*
 * Turns a tree of named files into the sectors of an ISO9660 volume, and turns sectors, samples
 * and track lists into the bytes and text of a disc image. Files and directories are first
 * collected as nodes that refer to each other by index. build() then assigns their sectors, writes
 * descriptors, tables and contents, and records where each node landed, so position lookups work
 * only after it. Its 2048-byte sectors go to a raw encoder or are joined as they are. Audio
 * padding and cue text are independent of the volume; the caller must keep their frame counts in
 * agreement.
 */
#include "tools/mkdisc/disc_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "cdrom/sector_codes.h"

namespace Quarrin::disc {
namespace {

// ISO9660 stores such numbers twice, little-endian and then big-endian: 0x0102 becomes 02 01 01
// 02.
void put_both16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void put_both32(uint8_t* p, uint32_t v)
{
    // Each pass writes one byte at two mirrored positions: 22 becomes 16 00 00 00 00 00 00 16 in
    // hex.
    for (int i = 0; i < 4; ++i) {
        p[i] = (uint8_t)(v >> (8 * i));
        p[7 - i] = (uint8_t)(v >> (8 * i));
    }
}

// Fills the field with spaces and writes no terminator; text longer than n is cut.
void put_text(uint8_t* p, size_t n, const std::string& s)
{
    std::memset(p, ' ', n);
    std::memcpy(p, s.data(), std::min(n, s.size()));
}

std::string upper(std::string s)
{
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// Rounds up: 0 bytes take 0 sectors, 1 and 2048 take 1, and 2049 take 2.
constexpr uint32_t sectors_for(uint32_t bytes) { return (bytes + 2047) / 2048; }

}  // namespace

std::vector<uint8_t> directory_record(uint32_t lba, uint32_t bytes, bool dir, const std::string& name)
{
    const size_t len_fi = name.size();
    // The fixed part is 33 bytes, so a name of even length needs one more byte for the XA field to
    // start at an even offset. "DIR" gives 33 + 3 + 14 = 50 bytes, "FILE.BIN;1" gives 33 + 10 + 1
    // + 14 = 58.
    const size_t pad = (len_fi % 2 == 0) ? 1 : 0;
    std::vector<uint8_t> r(33 + len_fi + pad + 14, 0);
    r[0] = (uint8_t)r.size();
    put_both32(&r[2], lba);
    put_both32(&r[10], bytes);
    // A fixed timestamp, so equal input gives equal records.
    const uint8_t date[7] = {99, 12, 31, 12, 0, 0, 0};
    std::memcpy(&r[18], date, 7);
    r[25] = dir ? 0x02 : 0x00;
    put_both16(&r[28], 1);
    r[32] = (uint8_t)len_fi;
    std::memcpy(&r[33], name.data(), len_fi);
    uint8_t* su = &r[33 + len_fi + pad];
    const uint16_t attr = dir ? 0x8D55 : 0x0D55;
    // The attribute word is stored big-endian only, unlike the doubled numbers above; bit 15 is
    // what sets a directory apart.
    su[4] = (uint8_t)(attr >> 8);
    su[5] = (uint8_t)attr;
    su[6] = 'X';
    su[7] = 'A';
    return r;
}

// Walks the path from the root, node 0, and creates each directory that is not there yet. Nodes
// are named by index because push_back may move the vector and would leave references dangling.
int IsoBuilder::node_for_dir(const std::string& path)
{
    int cur = 0;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = upper(path.substr(pos, slash - pos));
        pos = slash + 1;
        // Leading, trailing and doubled slashes produce empty parts, which are skipped: "/a//b/"
        // is the same directory as "a/b".
        if (part.empty()) continue;
        int found = -1;
        for (int c : nodes_[cur].children)
            if (nodes_[c].dir && nodes_[c].name == part) found = c;
        if (found < 0) {
            Node n;
            n.name = part;
            n.dir = true;
            n.parent = cur;
            nodes_.push_back(n);
            found = (int)nodes_.size() - 1;
            nodes_[cur].children.push_back(found);
        }
        cur = found;
    }
    return cur;
}

void IsoBuilder::add_directory(const std::string& path) { node_for_dir(path); }

void IsoBuilder::add_file(const std::string& path, std::string data)
{
    const size_t slash = path.rfind('/');
    const int dir = slash == std::string::npos ? 0 : node_for_dir(path.substr(0, slash));
    Node n;
    n.name = upper(slash == std::string::npos ? path : path.substr(slash + 1));
    n.data = std::move(data);
    n.parent = dir;
    nodes_.push_back(std::move(n));
    nodes_[dir].children.push_back((int)nodes_.size() - 1);
}

// Gives the key used by lba_ and bytes_: upper case, no version, "" for the root. Lookups do not
// fold case, so a file added as "dir/file.bin" must be asked for as "DIR/FILE.BIN".
std::string IsoBuilder::full_path(int n) const
{
    if (n == 0) return "";
    const std::string up = full_path(nodes_[n].parent);
    return up.empty() ? nodes_[n].name : up + "/" + nodes_[n].name;
}

std::vector<UserSector> IsoBuilder::build()
{
    // Sorted children, directories in breadth-first order (path table order).
    for (auto& n : nodes_)
        std::sort(n.children.begin(), n.children.end(),
                  [&](int a, int b) { return nodes_[a].name < nodes_[b].name; });
    std::vector<int> dirs{0};
    // dirs grows while it is walked, which makes the order breadth-first; the index and the fresh
    // dirs.size() stay valid when push_back reallocates.
    for (size_t i = 0; i < dirs.size(); ++i)
        for (int c : nodes_[dirs[i]].children)
            if (nodes_[c].dir) dirs.push_back(c);

    // Directory sizes: records never cross a sector boundary.
    auto record_name = [&](int c) { return nodes_[c].dir ? nodes_[c].name : nodes_[c].name + ";1"; };
    // Runs twice per directory: first with an empty put to measure it, while sectors and sizes are
    // still unknown, then to write it. Both passes give the same offsets because a record's length
    // depends only on its name.
    auto layout = [&](int d, const std::function<void(size_t, const std::vector<uint8_t>&)>& put) {
        size_t off = 0;
        auto emit = [&](const std::vector<uint8_t>& r) {
            // With 2000 bytes used, a 58-byte record would end at 2058, so it starts at 2048
            // instead and the gap stays zero.
            if (off % 2048 + r.size() > 2048) off = (off / 2048 + 1) * 2048;
            put(off, r);
            off += r.size();
        };
        const Node& n = nodes_[d];
        // The root has no parent and names itself in its parent record.
        const Node& p = nodes_[d == 0 ? 0 : n.parent];
        emit(directory_record(n.lba, n.bytes, true, std::string(1, '\0')));
        emit(directory_record(p.lba, p.bytes, true, std::string(1, '\1')));
        for (int c : n.children) emit(directory_record(nodes_[c].lba, nodes_[c].bytes, nodes_[c].dir, record_name(c)));
        return off;
    };
    // The first sector after the path tables, so the root directory, first in dirs, lands here.
    uint32_t next = 22;
    for (int d : dirs) {
        nodes_[d].bytes = (uint32_t)sectors_for((uint32_t)layout(d, [](size_t, const std::vector<uint8_t>&) {})) * 2048;
        nodes_[d].lba = next;
        next += nodes_[d].bytes / 2048;
    }
    // File contents follow all directories, in the order the files were added. An empty file takes
    // no sector, so the next file gets the same LBA.
    for (auto& n : nodes_) {
        if (n.dir) continue;
        n.lba = next;
        n.bytes = (uint32_t)n.data.size();
        next += sectors_for(n.bytes);
    }
    const uint32_t total = std::max(next, min_sectors_);
    std::vector<UserSector> out(total, UserSector{});

    // Path tables (little-endian at 18 and 19, big-endian at 20 and 21).
    std::vector<uint8_t> lpt, mpt;
    for (size_t i = 0; i < dirs.size(); ++i) {
        const Node& n = nodes_[dirs[i]];
        const std::string name = i == 0 ? std::string(1, '\0') : n.name;
        // Parents are given as 1-based positions in dirs, not as LBAs; the root keeps 1, its own
        // number.
        uint16_t parent = 1;
        for (size_t k = 0; k < dirs.size(); ++k)
            if (i && dirs[k] == n.parent) parent = (uint16_t)(k + 1);
        for (int big = 0; big < 2; ++big) {
            auto& t = big ? mpt : lpt;
            t.push_back((uint8_t)name.size());
            t.push_back(0);
            for (int b = 0; b < 4; ++b) t.push_back((uint8_t)(n.lba >> (big ? 24 - 8 * b : 8 * b)));
            t.push_back((uint8_t)(big ? parent >> 8 : parent));
            t.push_back((uint8_t)(big ? parent : parent >> 8));
            t.insert(t.end(), name.begin(), name.end());
            // The part before the name is 8 bytes, so an odd name gets a pad byte to keep entries
            // even: the root takes 8 + 1 + 1 = 10.
            if (name.size() % 2) t.push_back(0);
        }
    }
    // Each copy of the table has a single sector. With 8-character directory names an entry takes
    // 16 bytes, so 127 of them fit beside the root (2042 bytes) and 128 do not (2058).
    if (lpt.size() > 2048) throw std::runtime_error("path table larger than one sector");
    std::memcpy(out[18].data(), lpt.data(), lpt.size());
    std::memcpy(out[19].data(), lpt.data(), lpt.size());
    std::memcpy(out[20].data(), mpt.data(), mpt.size());
    std::memcpy(out[21].data(), mpt.data(), mpt.size());

    // Primary volume descriptor and terminator.
    uint8_t* pvd = out[16].data();
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    put_text(pvd + 8, 32, "PLAYSTATION");
    put_text(pvd + 40, 32, volume_id_);
    put_both32(pvd + 80, total);
    put_both16(pvd + 120, 1);
    put_both16(pvd + 124, 1);
    put_both16(pvd + 128, 2048);
    put_both32(pvd + 132, (uint32_t)lpt.size());
    // Only one byte of each number is nonzero: the first for the little-endian tables at 18 and
    // 19, the last for the big-endian ones at 20 and 21.
    for (int b = 0; b < 4; ++b) {
        pvd[140 + b] = (uint8_t)(18 >> (8 * b));
        pvd[144 + b] = (uint8_t)(19 >> (8 * b));
        pvd[148 + b] = (uint8_t)(20 >> (24 - 8 * b));
        pvd[152 + b] = (uint8_t)(21 >> (24 - 8 * b));
    }
    const auto root = directory_record(nodes_[0].lba, nodes_[0].bytes, true, std::string(1, '\0'));
    std::memcpy(pvd + 156, root.data(), 34);
    // The descriptor has room for 34 bytes, but the record is 48 with its XA field. The copy
    // leaves that field out, so the length byte has to be corrected from 48 to 34.
    pvd[156] = 34;
    put_text(pvd + 190, 128, "");
    put_text(pvd + 318, 128, "QUARRIN");
    put_text(pvd + 446, 128, "QUARRIN");
    put_text(pvd + 574, 128, "PLAYSTATION");
    put_text(pvd + 702, 37 * 3, "");
    // Sixteen '0' digits and a zero byte mean "not specified" for each of the four 17-byte volume
    // dates.
    for (int i = 0; i < 4; ++i) std::memcpy(pvd + 813 + 17 * i, "0000000000000000", 16);
    pvd[881] = 1;
    std::memcpy(pvd + 1024, "CD-XA001", 8);
    uint8_t* term = out[17].data();
    term[0] = 0xFF;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;

    // All sectors and sizes are final now, so the second layout pass can write the records. None
    // crosses a sector boundary, so one memcpy into one sector is enough.
    for (int d : dirs) {
        layout(d, [&](size_t off, const std::vector<uint8_t>& r) {
            std::memcpy(out[nodes_[d].lba + off / 2048].data() + off % 2048, r.data(), r.size());
        });
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        lba_[full_path((int)i)] = n.lba;
        bytes_[full_path((int)i)] = n.bytes;
        if (n.dir) continue;
        // The last sector of a file stays zero behind its data: 5000 bytes are copied as 2048,
        // 2048 and 904.
        for (size_t off = 0; off < n.data.size(); off += 2048)
            std::memcpy(out[n.lba + off / 2048].data(), n.data.data() + off, std::min<size_t>(2048, n.data.size() - off));
    }
    return out;
}

// The name is inserted as given, while IsoBuilder stores names in upper case; the caller has to
// pass the stored spelling.
std::string system_cnf(const std::string& boot)
{
    return "BOOT = cdrom:\\" + boot + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n";
}

std::string encode_mode2_form1(const std::vector<UserSector>& user, uint32_t first_lba)
{
    std::string out(user.size() * PS1::kRawSectorBytes, '\0');
    // File 0, channel 0, submode with only the data bit set, coding 0. The Form 2 bit is clear, as
    // the Form 1 layout needs.
    const uint8_t sub[4] = {0, 0, 0x08, 0};
    for (size_t i = 0; i < user.size(); ++i)
        PS1::cd_encode_mode2_form1(reinterpret_cast<uint8_t*>(&out[i * PS1::kRawSectorBytes]),
                                   first_lba + (uint32_t)i, sub, user[i].data());
    return out;
}

std::string encode_mode1(const std::vector<UserSector>& user, uint32_t first_lba)
{
    std::string out(user.size() * PS1::kRawSectorBytes, '\0');
    for (size_t i = 0; i < user.size(); ++i)
        PS1::cd_encode_mode1(reinterpret_cast<uint8_t*>(&out[i * PS1::kRawSectorBytes]), first_lba + (uint32_t)i,
                             user[i].data());
    return out;
}

std::string cooked_bytes(const std::vector<UserSector>& user)
{
    std::string out;
    out.reserve(user.size() * 2048);
    for (const auto& s : user) out.append(reinterpret_cast<const char*>(s.data()), s.size());
    return out;
}

// There are 75 frames to a second: 4660 becomes 01:02:10.
std::string msf_text(int frames)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", frames / 75 / 60, frames / 75 % 60, frames % 75);
    return buf;
}

std::string cue_text(const std::vector<CueFileSpec>& files)
{
    std::string s;
    for (const auto& f : files) {
        s += "FILE \"" + f.name + "\" " + f.type + "\r\n";
        for (const auto& t : f.tracks) {
            char num[8];
            std::snprintf(num, sizeof num, "%02d", t.number);
            s += std::string("  TRACK ") + num + " " + t.type + "\r\n";
            if (t.pregap) s += "    PREGAP " + msf_text(t.pregap) + "\r\n";
            // INDEX 00 marks a pregap whose frames are in the file, so 0 is a real position and
            // only a negative value leaves it out. PREGAP stands for silence that is not in the
            // file, so 0 means none.
            if (t.index00 >= 0) s += "    INDEX 00 " + msf_text(t.index00) + "\r\n";
            s += "    INDEX 01 " + msf_text(t.index01) + "\r\n";
            if (t.postgap) s += "    POSTGAP " + msf_text(t.postgap) + "\r\n";
        }
    }
    return s;
}

bool valid_file_name(const std::string& name)
{
    // Splits at the first dot, so "A.B.C" has the extension "B.C" and is refused. "FILE" and
    // "FILE." pass with an empty extension; ".BIN" fails for its empty base.
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto dchars = [](const std::string& s) {
        for (char c : s)
            if (!std::isalnum((unsigned char)c) && c != '_') return false;
        return true;
    };
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 && ext.find('.') == std::string::npos &&
           dchars(base) && dchars(ext);
}

std::string audio_track(const std::string& pcm, uint32_t pregap_frames)
{
    // Rounds up to whole sectors; the zero-filled string supplies the silence on both sides. With
    // 150 pregap frames, 2353 bytes of samples take 2 sectors and the track has 152.
    const size_t sectors = (pcm.size() + PS1::kRawSectorBytes - 1) / PS1::kRawSectorBytes;
    std::string out((pregap_frames + sectors) * PS1::kRawSectorBytes, '\0');
    std::memcpy(&out[pregap_frames * PS1::kRawSectorBytes], pcm.data(), pcm.size());
    return out;
}

}  // namespace Quarrin::disc
