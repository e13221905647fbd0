// Motion sets over fake guest memory: the plug-in memory functions are
// replaced by a byte map that logs every write, so a test sees exactly what
// reached guest memory and through which function.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "render_gl/motion.h"

namespace {

// One logged write: width is in bytes, and value is what the caller passed, before it is cut to
// that width.
struct Write {
    uint32_t addr, width, value;
};
// Memory is keyed by byte address. Reading through operator[] creates a missing byte as 0, so a
// test may read or track addresses it never set.
std::map<uint32_t, uint8_t> g_mem;
std::vector<Write> g_writes;

// Assembles n bytes little-endian and zero-extends them, so a caller expecting a signed halfword
// has to cast the result to int16_t.
uint32_t rd(uint32_t a, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= (uint32_t)g_mem[a + i] << (8 * i);
    return v;
}
// Stores bytes without logging them. Tests set up guest memory through this, which keeps g_writes
// down to what came in through the two fake write functions.
void put(uint32_t a, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) g_mem[a + i] = (uint8_t)(v >> (8 * i));
}
uint32_t fake_read_half(uint32_t a) { return rd(a, 2); }
uint32_t fake_read_word(uint32_t a) { return rd(a, 4); }
void fake_write_half(uint32_t a, uint32_t v)
{
    g_writes.push_back({a, 2, v});
    put(a, v, 2);
}
void fake_write_word(uint32_t a, uint32_t v)
{
    g_writes.push_back({a, 4, v});
    put(a, v, 4);
}

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kA = 0x80100000u;

// A rotation about z by `deg` degrees in 4.12 fixed point, with translation.
PSXMotionMatrix rot_z(double deg, int32_t tx = 0, int32_t ty = 0, int32_t tz = 0)
{
    // The nine entries are row by row and 1.0 becomes 4096. Each is rounded on its own, which is
    // why tests comparing a blended rotation with rot_z allow a difference of 1.
    const double r = deg * kPi / 180.0, c = std::cos(r), s = std::sin(r);
    PSXMotionMatrix m{};
    const double e[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) m.m[i] = (int16_t)std::lround(e[i] * 4096.0);
    m.t[0] = tx;
    m.t[1] = ty;
    m.t[2] = tz;
    return m;
}

// Guest layout of a matrix: nine halfwords at bytes 0 to 17, two padding bytes at 18 that are
// skipped here, then three translation words at 20, 24 and 28.
void poke_matrix(uint32_t a, const PSXMotionMatrix& m)
{
    for (int i = 0; i < 9; ++i) put(a + 2 * i, (uint16_t)m.m[i], 2);
    for (int i = 0; i < 3; ++i) put(a + 20 + 4 * i, (uint32_t)m.t[i], 4);
}

class Motion : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_mem.clear();
        g_writes.clear();
        const PsxMotionMemory fake{fake_read_half, fake_read_word, fake_write_half, fake_write_word};
        psx_motion_set_memory_for_tests(&fake);
        set = psx_motion_set_create(16);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override
    {
        psx_motion_set_destroy(set);
        psx_motion_set_memory_for_tests(nullptr);
    }
    // Two frames: `before` written, tracked in frame f0; `after` written,
    // tracked in frame f1; then prepared.
    uint32_t two_frames(uint32_t type, const std::function<void()>& before, const std::function<void()>& after,
                        PSXMotionLimits lim = {0, 0}, uint32_t f0 = 1,
                        uint32_t f1 = 2)
    {
        // Each callback runs after begin and before track, so the value tracked belongs to that
        // frame. Both frames use address kA and key 7, so the entries can pair. The result is the
        // number of pairs, and st receives the statistics the tests check next.
        psx_motion_begin(set, f0);
        before();
        EXPECT_EQ(psx_motion_track(set, type, kA, 7), 1);
        psx_motion_begin(set, f1);
        after();
        EXPECT_EQ(psx_motion_track(set, type, kA, 7), 1);
        return psx_motion_prepare(set, &lim, &st);
    }
    PSXMotionSet* set = nullptr;
    PSXMotionStats st{};
};

TEST(MotionIdentity, IsFnv1aOverTwelveLittleEndianBytes)
{
    // The expected hash is computed here independently: xor the byte first, then multiply,
    // wrapping at 32 bits. The three arguments differ, so swapping them or their byte order would
    // change the byte sequence.
    uint32_t h = 2166136261u;
    const uint8_t bytes[12] = {1, 0, 0, 0, 2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    EXPECT_EQ(psx_motion_identity(1, 2, 0x12345678), h);
}

TEST_F(Motion, TrackRefusesBadTypesClosedAndFullFrames)
{
    EXPECT_EQ(psx_motion_track(set, 1, kA, 0), 0);  // no frame begun
    psx_motion_begin(set, 1);
    EXPECT_EQ(psx_motion_track(set, 0, kA, 0), 0);
    EXPECT_EQ(psx_motion_track(set, 8, kA, 0), 0);
    // Sixteen is the capacity given in SetUp. The addresses differ because tracking one address
    // again replaces its entry instead of using another slot.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(psx_motion_track(set, 6, kA + 4 * i, 0), 1);
    EXPECT_EQ(psx_motion_track(set, 6, kA + 64, 0), 0);
    EXPECT_EQ(psx_motion_set_create(0), nullptr);
    EXPECT_TRUE(g_writes.empty());
}

TEST_F(Motion, SameAddressTrackedTwiceKeepsTheSecondValue)
{
    psx_motion_begin(set, 1);
    put(kA, 100, 4);
    psx_motion_track(set, 6, kA, 7);
    psx_motion_begin(set, 2);
    put(kA, 150, 4);
    psx_motion_track(set, 6, kA, 7);
    put(kA, 200, 4);
    psx_motion_track(set, 6, kA, 7);
    const PSXMotionLimits lim{0, 0};
    EXPECT_EQ(psx_motion_prepare(set, &lim, &st), 1u);
    EXPECT_EQ(st.entries, 1u);
    int32_t v = 0;
    EXPECT_EQ(psx_motion_blend_at(set, 6, kA, 0.5, &v), 1);
    // Had the first value of frame 2 been kept, the halfway blend would be 125.
    EXPECT_EQ(v, 150);  // 100 -> 200, not 100 -> 150
}

TEST_F(Motion, FrameGapsOutsideOneToEightPairNothing)
{
    // The gaps are 1, 8, 9 and 0, so both ends of the accepted range are tested along with the
    // values just outside it.
    const struct {
        uint32_t f0, f1;
        uint32_t pairs;
    } cases[] = {{1, 2, 1}, {1, 9, 1}, {1, 10, 0}, {5, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f1 - c.f0);
        // Drops the frames of the previous case, which could otherwise pair with this case's first
        // frame.
        psx_motion_invalidate(set);
        auto poke = [] { put(kA, 5, 4); };
        EXPECT_EQ(two_frames(6, poke, poke, {0, 0}, c.f0, c.f1), c.pairs);
        EXPECT_EQ(st.unmatched, 1u - c.pairs);
        EXPECT_EQ(st.gap, c.pairs ? c.f1 - c.f0 : 0u);
    }
}

TEST_F(Motion, AnglesTakeTheShorterArcAndAreWrittenInTwelveBits)
{
    // From 4000 to 100 the plain difference is -3900, while the shorter way round a 4096-step
    // circle is +196. The third angle crosses zero, from -1 to 1, and lands on 0 halfway.
    auto before = [] {
        put(kA, 4000, 2);
        put(kA + 2, 10, 2);
        put(kA + 4, 0xFFFF, 2);  // -1
    };
    auto after = [] {
        put(kA, 100, 2);
        put(kA + 2, 30, 2);
        put(kA + 4, 1, 2);
    };
    ASSERT_EQ(two_frames(5, before, after), 1u);
    g_writes.clear();
    psx_motion_apply(set, 0.5);
    ASSERT_EQ(g_writes.size(), 3u);
    // The log holds the value before truncation to a halfword, so this shows that the caller
    // itself reduced 4098 to twelve bits.
    EXPECT_EQ(g_writes[0].value, 2u);   // 4000 + 196 / 2 = 4098 & 0xFFF
    EXPECT_EQ(g_writes[1].value, 20u);
    EXPECT_EQ(g_writes[2].value, 0u);
    for (const Write& w : g_writes) EXPECT_EQ(w.width, 2u);
}

TEST_F(Motion, IdenticalRotationsBlendToThemselves)
{
    const PSXMotionMatrix m = rot_z(37, 10, 20, 30);
    ASSERT_EQ(two_frames(1, [&] { poke_matrix(kA, m); }, [&] { poke_matrix(kA, m); }), 1u);
    for (double t : {0.0, 0.25, 0.5, 1.0}) {
        PSXMotionMatrix out{};
        EXPECT_EQ(psx_motion_blend_at(set, 1, kA, t, &out), 1);
        // The comparison is exact: blending equal rotations may not introduce even one unit of
        // rounding at any of these positions.
        EXPECT_EQ(std::memcmp(out.m, m.m, sizeof m.m), 0) << t;
        EXPECT_EQ(std::memcmp(out.t, m.t, sizeof m.t), 0) << t;
    }
}

TEST_F(Motion, RotationLimitRejectsAHundredDegreeTurnAtHalfPi)
{
    const PSXMotionMatrix a = rot_z(0), b = rot_z(100);
    // 100 degrees is about 1.745 rad, above the limit of about 1.571. Such a pair counts as
    // rejected, not as unmatched.
    EXPECT_EQ(two_frames(1, [&] { poke_matrix(kA, a); }, [&] { poke_matrix(kA, b); }, {0, kPi / 2}), 0u);
    EXPECT_EQ(st.rejected, 1u);
    psx_motion_invalidate(set);
    EXPECT_EQ(two_frames(1, [&] { poke_matrix(kA, a); }, [&] { poke_matrix(kA, b); }, {0, 0}), 1u);
    // Halfway is a 50 degree turn.
    PSXMotionMatrix out{};
    ASSERT_EQ(psx_motion_blend_at(set, 1, kA, 0.5, &out), 1);
    // Averaging the entries would give about 1692 for the first one, (4096 - 711) / 2, whereas a
    // true 50 degree turn gives 2633. The check therefore tells a rotation blend from a linear
    // one.
    const PSXMotionMatrix half = rot_z(50);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(out.m[i], half.m[i], 1) << i;
}

TEST_F(Motion, NonOrthonormalMatricesPairOnlyWithSmallEntryChanges)
{
    PSXMotionMatrix a{}, b{};
    a.m[0] = 1000;  // not a rotation
    b.m[0] = 6000;  // changed by 5,000
    EXPECT_EQ(two_frames(7, [&] { poke_matrix(kA, a); }, [&] { poke_matrix(kA, b); }), 0u);
    EXPECT_EQ(st.rejected, 1u);
    psx_motion_invalidate(set);
    b.m[0] = 5000;  // changed by 4,000: blended entry by entry
    ASSERT_EQ(two_frames(7, [&] { poke_matrix(kA, a); }, [&] { poke_matrix(kA, b); }), 1u);
    PSXMotionMatrix out{};
    ASSERT_EQ(psx_motion_blend_at(set, 7, kA, 0.25, &out), 1);
    // 1000 + 0.25 * 4000. An off-centre position also fixes the direction: blending from the
    // second matrix would give 4000.
    EXPECT_EQ(out.m[0], 2000);
}

TEST_F(Motion, TravelLimitScalesWithTheGapAndKeysMustMatch)
{
    auto before = [] { put(kA, 0, 4), put(kA + 4, 0, 4), put(kA + 8, 0, 4); };
    auto after = [] { put(kA, 30, 4), put(kA + 4, 40, 4), put(kA + 8, 0, 4); };  // travel 50
    EXPECT_EQ(two_frames(3, before, after, {49, 0}), 0u);
    psx_motion_invalidate(set);
    // The allowance is 25 * 2 = 50, exactly the distance travelled, so a move equal to the limit
    // still pairs.
    EXPECT_EQ(two_frames(3, before, after, {25, 0}, 1, 3), 1u);  // 25 per frame over two frames
    psx_motion_invalidate(set);
    // Memory is left unchanged between these two frames, so the differing keys alone prevent the
    // pair.
    psx_motion_begin(set, 1);
    psx_motion_track(set, 3, kA, 1);
    psx_motion_begin(set, 2);
    psx_motion_track(set, 3, kA, 2);  // another object now lives there
    EXPECT_EQ(psx_motion_prepare(set, nullptr, &st), 0u);
    EXPECT_EQ(st.unmatched, 1u);
}

TEST_F(Motion, ApplyWritesEachTypeThroughThePluginMemoryFunctions)
{
    // Type 1 writes rotation and translation, type 2 only the translation,
    // type 4 three halfwords, type 6 one word; nothing else is touched.
    const uint32_t m1 = kA, m2 = kA + 0x40, v4 = kA + 0x80, w6 = kA + 0x90;
    psx_motion_begin(set, 1);
    poke_matrix(m1, rot_z(0, 0, 0, 100));
    poke_matrix(m2, rot_z(0, 10, 0, 0));
    put(v4, 0xFFF6, 2), put(v4 + 2, 0, 2), put(v4 + 4, 0, 2);  // -10
    put(w6, 1000, 4);
    for (auto [type, a] : {std::pair{1u, m1}, {2u, m2}, {4u, v4}, {6u, w6}}) psx_motion_track(set, type, a, 0);
    psx_motion_begin(set, 2);
    poke_matrix(m1, rot_z(90, 0, 0, 300));
    poke_matrix(m2, rot_z(90, 30, 0, 0));
    put(v4, 10, 2);
    put(w6, 3000, 4);
    for (auto [type, a] : {std::pair{1u, m1}, {2u, m2}, {4u, v4}, {6u, w6}}) psx_motion_track(set, type, a, 0);
    ASSERT_EQ(psx_motion_prepare(set, nullptr, &st), 4u);
    // Start the log afresh so that the counts below cover the apply step alone.
    g_writes.clear();
    psx_motion_apply(set, 0.5);

    // The map keeps one write per address, so its size falls below the log's if an address was
    // written twice.
    std::map<uint32_t, Write> by_addr;
    for (const Write& w : g_writes) by_addr[w.addr] = w;
    EXPECT_EQ(g_writes.size(), by_addr.size()) << "an address written twice";
    EXPECT_EQ(g_writes.size(), (9u + 3u) + 3u + 3u + 1u);
    const PSXMotionMatrix half = rot_z(45);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((int16_t)rd(m1 + 2 * i, 2), half.m[i], 1) << i;
    // Offset 28 is the third translation word, halfway from 100 to 300. In the next check offset
    // 20 is the first one, halfway from 10 to 30.
    EXPECT_EQ(rd(m1 + 28, 4), 200u);
    EXPECT_EQ(rd(m2 + 20, 4), 20u);
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(by_addr.count(m2 + 2 * i)) << "type 2 wrote its rotation";
    EXPECT_EQ(rd(v4, 2), 0u);
    EXPECT_EQ(rd(w6, 4), 2000u);
    EXPECT_FALSE(by_addr.count(m1 + 18)) << "the padding was written";
}

TEST_F(Motion, BlendAtAnswersForUntrackedUnpairedAndUnsortedEntries)
{
    // Three words, enough room for the vector type requested at the end. The answers are 1 for a
    // blended pair, 0 for the current value alone and -1 when no such entry exists.
    int32_t v[3] = {};
    EXPECT_EQ(psx_motion_blend_at(set, 6, kA, 0.5, v), -1);  // no frame
    psx_motion_begin(set, 1);
    put(kA, 42, 4);
    psx_motion_track(set, 6, kA, 0);
    EXPECT_EQ(psx_motion_blend_at(set, 6, kA, 0.5, v), 0);  // unsorted: the current value
    EXPECT_EQ(v[0], 42);
    EXPECT_EQ(psx_motion_blend_at(set, 6, kA + 4, 0.5, v), -1);
    psx_motion_prepare(set, nullptr, &st);  // no previous frame: unpaired
    EXPECT_EQ(psx_motion_blend_at(set, 6, kA, 0.5, v), 0);
    // The address is tracked, but as type 6: a lookup has to match the type as well.
    EXPECT_EQ(psx_motion_blend_at(set, 3, kA, 0.5, v), -1);  // other type
}

TEST(MotionMatrix, BlendFailureGivesTheSecondMatrix)
{
    const PSXMotionMatrix a = rot_z(0, 0, 0, 0), b = rot_z(120, 100, 0, 0);
    PSXMotionMatrix out{};
    EXPECT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 1.2, &out), 0);  // 120 degrees > 1.2 rad
    EXPECT_EQ(std::memcmp(&out, &b, sizeof b), 0);
    // A limit of 0 means no limit, so the same 120 degree turn now blends and the translation
    // lands halfway between 0 and 100.
    EXPECT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 0, &out), 1);
    EXPECT_EQ(out.t[0], 50);
}

}  // namespace
