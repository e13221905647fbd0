/*
 * Checks that an identity answered from a kept result equals one worked out afresh, whatever
 * happened to the disc in between. Each step changes something on disk or in the question, asks
 * the kept function, and then asks the plain one with the same arguments. The steps depend on
 * their order, because every change has to meet a result kept from an earlier ask. The kept result
 * is global to the process, so it is forgotten once at the start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "cdrom/disc_identity.h"
#include "cdrom/disc_identity_kept.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace fs = std::filesystem;
namespace kit = qtest::disc;
using QuarrinV4::DiscIdentity;
using QuarrinV4::identify_disc;
using QuarrinV4::identify_disc_kept;

// Flattens an identity into a tuple so that two can be compared with one check. A field added to
// DiscIdentity must be added here too, or a difference in it goes unnoticed.
auto fields(const DiscIdentity& d)
{
    return std::make_tuple(d.opened, d.iso_found, d.volume_id, d.serial, d.region, d.expected_serial_given,
                           d.serial_matches, d.crc_computed, d.crc32, d.crc_check_requested, d.crc_matches, d.uses_cue,
                           d.cue_fell_back, d.replaced_by_cue, d.toc_opened, d.tracks, d.leadout_lba,
                           d.toc_fingerprint, d.netplay_ok, d.netplay_message, d.message);
}

// A plain 2048-byte image booting `boot`; every boot name of the same length
// gives an image of the same size.
std::string iso_booting(const std::string& boot)
{
    kit::IsoBuilder b;
    b.add_file("SYSTEM.CNF", kit::system_cnf(boot));
    b.set_min_sectors(24);
    return kit::cooked_bytes(b.build());
}

// The kept answer is the fresh one for every ask, also after the disc at a
// path is swapped, replaced or rewritten in place, or a file its cue names goes.
TEST(DiscIdentityKept, AnswersAsAFreshIdentityAfterEveryChange)
{
    QuarrinV4::forget_kept_disc_identity();
    qtest::TempDir tmp;
    const std::string a = tmp.file("a.iso"), b = tmp.file("b.iso");
    const std::string us = iso_booting("SLUS_123.45"), pal = iso_booting("SCES_543.21");
    ASSERT_EQ(us.size(), pal.size());
    qtest::write_file(a, us);
    qtest::write_file(b, pal);

    auto check = [](const std::string& path, const char* serial, const char* what) {
        SCOPED_TRACE(what);
        // Asking with both settings in turn makes the kept answer follow a question that differed
        // only in this argument.
        for (bool check_crc : {false, true}) {
            const DiscIdentity kept = identify_disc_kept(path, "SLUS-12345", 7, check_crc, false);
            EXPECT_EQ(fields(kept), fields(identify_disc(path, "SLUS-12345", 7, check_crc, false, nullptr)));
            EXPECT_EQ(kept.serial, serial);
        }
    };
    check(a, "SLUS-12345", "first ask");
    check(a, "SLUS-12345", "asked again");
    check(b, "SCES-54321", "another disc");
    check(a, "SLUS-12345", "the first disc again");
    // The second round repeats the question exactly, so a kept checksum has to come back complete.
    for (int ask = 0; ask < 2; ++ask) {
        const DiscIdentity crc = identify_disc_kept(a, "SLUS-12345", 7, true, true);
        EXPECT_EQ(fields(crc), fields(identify_disc(a, "SLUS-12345", 7, true, true, nullptr)));
        EXPECT_TRUE(crc.crc_computed);
    }
    check(a, "SLUS-12345", "after a CRC ask");

    qtest::write_file(tmp.file("a.new"), pal);
    fs::rename(tmp.file("a.new"), a);
    check(a, "SCES-54321", "replaced by a rename");

    const fs::file_time_type when = fs::last_write_time(a);
    qtest::write_file(a, us);  // same size, same inode
    // The time is moved on by two seconds so that the rewrite shows even where file times are
    // coarse.
    fs::last_write_time(a, when + std::chrono::seconds(2));
    check(a, "SLUS-12345", "rewritten in place");

    fs::create_directory(tmp.file("kit"));
    const auto k = kit::write_kit_disc(tmp.file("kit"));
    check(k.cue, "SLUS-12345", "a cue sheet");
    const DiscIdentity whole = identify_disc_kept(k.cue, "", 0, false, false);
    // The cue sheet itself is untouched; only a file it names disappears. The last check makes
    // sure that this changes the identity at all, since otherwise a stale answer would pass.
    fs::remove(k.bin2);
    const DiscIdentity part = identify_disc_kept(k.cue, "", 0, false, false);
    EXPECT_EQ(fields(part), fields(identify_disc(k.cue, "", 0, false, false, nullptr)));
    EXPECT_NE(fields(part), fields(whole));
}

}  // namespace
