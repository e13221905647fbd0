// mkdisc: writes a disc image as a cue sheet with one .bin per track: a Mode 2
// Form 1 data track holding an ISO9660 volume, then CD-DA tracks.
//
//   mkdisc [--volume ID] [--boot NAME] [--file NAME=PATH]... [--audio PATH]... OUT
//
//   --volume ID       volume identifier (default QUARRIN)
//   --boot NAME       adds a SYSTEM.CNF booting cdrom:\NAME;1 (unless --file gives one)
//   --file NAME=PATH  the host file PATH as NAME (8.3, folders with '/') on the volume
//   --audio PATH      a CD-DA track from raw 16-bit little-endian stereo 44.1 kHz
//                     samples, after two seconds of silence (INDEX 00 .. INDEX 01)
//
// The data track is padded to four seconds, the shortest track allowed.
//
// Writes OUT.cue, "OUT (Track 1).bin" and "OUT (Track N).bin" for the audio
// tracks; an OUT that already ends in ".cue" names the cue sheet itself.
// Exit status 0, 1 when an input cannot be read or an output written, 2 for a
// bad command line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/mkdisc/disc_image.h"

namespace {

namespace disc = Quarrin::disc;

constexpr uint32_t kPregapFrames = 150;
// The shortest track a disc may have: four seconds.
constexpr uint32_t kMinTrackFrames = 300;

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr, "mkdisc: %s\n", problem.c_str());
    std::fprintf(stderr, "usage: mkdisc [--volume ID] [--boot NAME] [--file NAME=PATH]... [--audio PATH]... OUT\n");
    std::exit(2);
}

[[noreturn]] void fail(const std::string& problem)
{
    std::fprintf(stderr, "mkdisc: %s\n", problem.c_str());
    std::exit(1);
}

std::string read_host_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) fail("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Written under a temporary name and renamed, so that an interrupted build
// never leaves a truncated image under the real name.
void write_host_file(const std::string& path, const std::string& bytes)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f || !f.write(bytes.data(), (std::streamsize)bytes.size())) fail("cannot write " + tmp);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) fail("cannot rename " + tmp + " to " + path + ": " + ec.message());
}

// Every path component must be a name the volume can carry.
bool valid_disc_path(const std::string& path)
{
    size_t pos = 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!disc::valid_file_name(part)) return false;
        if (slash == std::string::npos) return true;
        pos = slash + 1;
    }
}

struct Options {
    std::string volume = "QUARRIN";
    std::string boot;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> audio;
    std::string out;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + a);
            return argv[++i];
        };
        if (a == "--volume") {
            o.volume = value();
        } else if (a == "--boot") {
            o.boot = value();
            if (!disc::valid_file_name(o.boot)) usage("not an 8.3 disc file name: " + o.boot);
        } else if (a == "--file") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) usage("expected NAME=PATH, got " + v);
            const std::string name = v.substr(0, eq);
            if (!valid_disc_path(name)) usage("not a disc path of 8.3 names: " + name);
            o.files.emplace_back(name, v.substr(eq + 1));
        } else if (a == "--audio") {
            o.audio.push_back(value());
        } else if (!a.empty() && a[0] == '-') {
            usage("unknown option " + a);
        } else if (o.out.empty()) {
            o.out = a;
        } else {
            usage("more than one output given");
        }
    }
    if (o.out.empty()) usage("no output given");
    if (o.files.empty() && o.boot.empty()) usage("nothing to put on the disc");
    return o;
}

std::string upper(std::string s)
{
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    const bool named_cue = o.out.size() > 4 && upper(o.out.substr(o.out.size() - 4)) == ".CUE";
    const std::filesystem::path cue_path = named_cue ? o.out : o.out + ".cue";
    const std::string stem = cue_path.stem().string();
    const std::filesystem::path dir = cue_path.parent_path();

    try {
        disc::IsoBuilder iso(o.volume);
        bool has_cnf = false;
        for (const auto& [name, path] : o.files) {
            iso.add_file(name, read_host_file(path));
            if (upper(name) == "SYSTEM.CNF") has_cnf = true;
        }
        if (!o.boot.empty() && !has_cnf) iso.add_file("SYSTEM.CNF", disc::system_cnf(upper(o.boot)));
        iso.set_min_sectors(kMinTrackFrames);
        const std::vector<disc::UserSector> user = iso.build();

        std::vector<disc::CueFileSpec> cue;
        const std::string data_name = stem + " (Track 1).bin";
        write_host_file((dir / data_name).string(), disc::encode_mode2_form1(user, 0));
        cue.push_back({data_name, {disc::CueTrackSpec{1, "MODE2/2352"}}});
        for (size_t t = 0; t < o.audio.size(); t++) {
            const int number = (int)t + 2;
            const std::string name = stem + " (Track " + std::to_string(number) + ").bin";
            write_host_file((dir / name).string(), disc::audio_track(read_host_file(o.audio[t]), kPregapFrames));
            cue.push_back({name, {disc::CueTrackSpec{number, "AUDIO", 0, (int)kPregapFrames}}});
        }
        write_host_file(cue_path.string(), disc::cue_text(cue));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
