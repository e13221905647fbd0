// The coprocessor's commands: fixed-point arithmetic with the console's
// 44-bit accumulator checks, saturation and FLAG rules, and gte_execute around
// them.
#include "cpu/gte_commands.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cpu/gte.h"
#include "cpu/gte_divide.h"
#include "cpu/gte_enhance.h"
#include "cpu/pgxp.h"
#include "gpu/widescreen.h"
#include "runtime/cpu_state.h"
#include "runtime/stalls.h"

namespace Quarrin::GTE {
namespace {

// FLAG bits.
constexpr uint32_t F_MAC_POS(int n) { return 1u << (31 - n); }  // n = 1..3: 30, 29, 28
constexpr uint32_t F_MAC_NEG(int n) { return 1u << (28 - n); }  // 27, 26, 25
constexpr uint32_t F_IR(int n) { return 1u << (25 - n); }       // 24, 23, 22
constexpr uint32_t F_COLOR_R = 1u << 21, F_COLOR_G = 1u << 20, F_COLOR_B = 1u << 19;
constexpr uint32_t F_SZ_OTZ = 1u << 18, F_DIVIDE = 1u << 17;
constexpr uint32_t F_MAC0_POS = 1u << 16, F_MAC0_NEG = 1u << 15;
constexpr uint32_t F_SX2 = 1u << 14, F_SY2 = 1u << 13, F_IR0 = 1u << 12;

// The range of a signed 44-bit value. flag44 compares the exact sum with it, so the test has to
// come before wrap44.
constexpr int64_t MAC_MAX = 0x7FFFFFFFFFFll;
constexpr int64_t MAC_MIN = -0x80000000000ll;

// The two instruction bits that shape a result, decoded once per command and passed down to the
// helpers.
struct Mode {
    int sh;   // 12 when sf is set
    bool lm;  // IR results limited to 0..0x7FFF
};
inline Mode mode_of(uint32_t instruction)
{
    return {(instruction & (1u << 19)) ? 12 : 0, (instruction & (1u << 10)) != 0};
}

// The parameters widen both operands first; a 32-bit TR, BK or FC element times 0x1000 would
// overflow int.
inline int64_t mul(int64_t a, int64_t b) { return a * b; }

// Sign-extends from bit 43: the accumulator is 44 bits wide.
inline int64_t wrap44(int64_t x) { return static_cast<int64_t>(static_cast<uint64_t>(x) << 20) >> 20; }

// Only sets bits, so one command can collect both the positive and the negative overflow of the
// same n at different steps.
inline void flag44(GTEState& s, int n, int64_t x)
{
    if (x > MAC_MAX)
        s.FLAG |= F_MAC_POS(n);
    else if (x < MAC_MIN)
        s.FLAG |= F_MAC_NEG(n);
}
// Flags the exact sum, then returns it wrapped, so the next term is added to the wrapped value:
// 0x80000000000 sets the positive bit and goes on as -0x80000000000.
inline int64_t check44(GTEState& s, int n, int64_t x)
{
    flag44(s, n, x);
    return wrap44(x);
}

// Needs the full 64-bit value; callers cut it to 32 bits themselves, after this test.
inline void flag_mac0(GTEState& s, int64_t x)
{
    if (x > 0x7FFFFFFFll)
        s.FLAG |= F_MAC0_POS;
    else if (x < -0x80000000ll)
        s.FLAG |= F_MAC0_NEG;
}

// Limits the MAC value after its shift and its cut to 32 bits. With lm set, -5 becomes 0 and
// raises the flag; with lm clear it passes unchanged.
inline void sat_ir(GTEState& s, int n, int32_t x, bool lm)
{
    const int32_t lo = lm ? 0 : -0x8000;
    if (x < lo) {
        s.IR[n] = static_cast<int16_t>(lo);
        s.FLAG |= F_IR(n);
    } else if (x > 0x7FFF) {
        s.IR[n] = 0x7FFF;
        s.FLAG |= F_IR(n);
    } else {
        s.IR[n] = static_cast<int16_t>(x);
    }
}

// The last step of a sum: check, shift, limit. It overwrites IR[n], so a caller whose later rows
// still need the old IR values must copy them first.
inline void gte_store_mac_ir(GTEState& s, int n, int64_t x, const Mode& m)
{
    s.MAC[n] = static_cast<int32_t>(check44(s, n, x) >> m.sh);
    sat_ir(s, n, s.MAC[n], m.lm);
}

// Has to follow the last step that can set a flag. begin() cleared bit 31, so there is no need to
// reset it here.
inline void flag_summary(GTEState& s)
{
    if (s.FLAG & GTE_FLAG_ERROR_MASK) s.FLAG |= 0x80000000u;
}

// MAC holds a colour with four fraction bits: 4095 gives 255 without a flag, 4096 gives 255 with
// one.
inline uint32_t color_byte(GTEState& s, int32_t mac, uint32_t flag)
{
    if (mac < 0) {
        s.FLAG |= flag;
        return 0;
    }
    if (mac > 4095) {
        s.FLAG |= flag;
        return 255;
    }
    return static_cast<uint32_t>(mac) >> 4;
}

// Pushes MAC1..MAC3 as a colour into the FIFO, with CODE from RGBC.
inline void color_push(GTEState& s)
{
    const uint32_t r = color_byte(s, s.MAC[1], F_COLOR_R);
    const uint32_t g = color_byte(s, s.MAC[2], F_COLOR_G);
    const uint32_t b = color_byte(s, s.MAC[3], F_COLOR_B);
    // Oldest entry first; in the opposite order the new colour would be copied through the whole
    // FIFO.
    s.RGB[0] = s.RGB[1];
    s.RGB[1] = s.RGB[2];
    s.RGB[2] = r | (g << 8) | (b << 16) | (static_cast<uint32_t>(s.RGBC[3]) << 24);
}

// LLM times a vector into MAC1..3 / IR1..3.
inline void light_transform(GTEState& s, const GTEVector& v, const Mode& m)
{
    // Three products of 16-bit values stay below 2^32 in magnitude, so the partial sums need no
    // 44-bit check of their own.
    for (int n = 0; n < 3; ++n) {
        const int16_t* row = s.LLM + 3 * n;
        gte_store_mac_ir(s, n + 1, mul(row[0], v.x) + mul(row[1], v.y) + mul(row[2], v.z), m);
    }
}

// BK + LCM times IR, every row reading IR1..IR3 as they were before the step.
inline void light_color(GTEState& s, const Mode& m)
{
    // Copied because gte_store_mac_ir replaces IR[n + 1] at the end of each pass while the later
    // rows still multiply by the old values.
    const int64_t ir1 = s.IR[1], ir2 = s.IR[2], ir3 = s.IR[3];
    for (int n = 0; n < 3; ++n) {
        const int16_t* row = s.LCM + 3 * n;
        // BK = 0x7FFFFFFF scales to 0x7FFFFFFF000, only 0xFFF below MAC_MAX, so each partial sum
        // is checked: an overflow that a later term would cancel still leaves its flag.
        int64_t sum = check44(s, n + 1, mul(s.BK[n], 0x1000) + row[0] * ir1);
        sum = check44(s, n + 1, sum + row[1] * ir2);
        gte_store_mac_ir(s, n + 1, sum + row[2] * ir3, m);
    }
}

// RGBC times IR, then the colour push.
inline void color_output(GTEState& s, const Mode& m)
{
    for (int n = 0; n < 3; ++n) {
        // The factor 16 supplies the four fraction bits color_push removes: colour 128 times IR
        // 0x1000 times 16 is 0x800000, shifted by 12 it is 0x800, and the pushed byte is 128
        // again.
        s.MAC[n + 1] = static_cast<int32_t>(mul(s.RGBC[n], s.IR[n + 1]) * 16 >> m.sh);
        sat_ir(s, n + 1, s.MAC[n + 1], m.lm);
    }
    color_push(s);
}

// Interpolates a1..a3 towards the far colour by IR0 into MAC1..3 / IR1..3.
inline void depth_cue_from_mac(GTEState& s, const int64_t a[3], const Mode& m)
{
    // First pass: the distance from a to the far colour, left in IR1..IR3 for the second pass. FC
    // is scaled by 0x1000 to match a, which callers pass with 12 extra fraction bits.
    for (int n = 0; n < 3; ++n) {
        s.MAC[n + 1] = static_cast<int32_t>(check44(s, n + 1, mul(s.FC[n], 0x1000) - a[n]) >> m.sh);
        // The signed limit applies whatever lm says, because a far colour darker than a gives a
        // negative distance that must survive.
        sat_ir(s, n + 1, s.MAC[n + 1], false);
    }
    for (int n = 0; n < 3; ++n) {
        // Second pass: a plus the distance times IR0. With sf set, a = 0x400000, FC = 0x800 and
        // IR0 = 0x800, the distance is 0x400 and the result 0x600, halfway between 0x400 and
        // 0x800.
        s.MAC[n + 1] = static_cast<int32_t>(wrap44(a[n] + mul(s.IR[n + 1], s.IR[0])) >> m.sh);
        sat_ir(s, n + 1, s.MAC[n + 1], m.lm);
    }
}

// The depth cue of (R, G, B) of RGBC times IR1..IR3 (shifted left by 4), pushed.
inline void depth_cue_color(GTEState& s, const Mode& m)
{
    int64_t a[3];
    // All three values are taken before depth_cue_from_mac runs, since its first pass overwrites
    // the IR registers they come from.
    for (int n = 0; n < 3; ++n) a[n] = mul(s.RGBC[n], s.IR[n + 1]) * 16;
    depth_cue_from_mac(s, a, m);
    color_push(s);
}

// AVSZ3/AVSZ4: MAC0 and the ordering-table depth from a scaled sum of SZ.
inline void average_z(GTEState& s, int64_t mac0)
{
    flag_mac0(s, mac0);
    s.MAC[0] = static_cast<int32_t>(mac0);
    // Taken from the full mac0, not from the 32 bits kept in MAC0. The sum stays within about
    // 2^33, so after the shift bit 31 is set exactly when mac0 is negative. A factor of 1365 and a
    // depth sum of 3000 give 4095000, hence OTZ 999.
    const uint32_t otz = static_cast<uint32_t>(mac0 >> 12);
    if (otz & 0x80000000u) {
        s.OTZ = 0;
        s.FLAG |= F_SZ_OTZ;
    } else if (otz > 0xFFFF) {
        s.OTZ = 0xFFFF;
        s.FLAG |= F_SZ_OTZ;
    } else {
        s.OTZ = static_cast<uint16_t>(otz);
    }
}

// Projects one vertex and pushes it into the depth and screen FIFOs. FLAG is only added to, so
// gte_rtpt can run it three times between one begin() and one flag_summary(). In this function
// sandbox holds back only the pgxp_gte_push_sxy call; the register results do not depend on it.
void gte_rtps_internal(GTEState& s, int vertex, bool last, uint32_t instruction, bool sandbox)
{
    const Mode m = mode_of(instruction);
    const GTEVector& v = s.V[vertex];
    const bool enhanced = g_gte_projection_enhanced != 0;
    // Null when the enhancements are off, and tested before each use, so the plain path works from
    // the registers alone.
    const GTEViewTransform* view = enhanced ? gte_view_transform() : nullptr;

    // 1. Transform: TR + RT * V, checking the partial sums.
    int64_t sum[3];
    for (int n = 0; n < 3; ++n) {
        const int16_t* row = s.RT + 3 * n;
        // A view without rotation is added to TR and so passes the same overflow checks. With
        // rotation its offset has to wait until the sums have been turned, below.
        const int64_t tr = static_cast<int64_t>(s.TR[n]) + (view && !view->rotate ? view->view[n] : 0);
        int64_t a = check44(s, n + 1, tr * 0x1000 + mul(row[0], v.x));
        a = check44(s, n + 1, a + mul(row[1], v.y));
        // Not checked yet: step 2 checks this last sum, after a view rotation may have replaced
        // it.
        sum[n] = a + mul(row[2], v.z);
    }
    if (view && view->rotate) {
        int64_t r[3];
        for (int n = 0; n < 3; ++n) {
            // The sums already take about 44 bits, so their products with the view matrix are
            // formed in 128 bits. The shift drops the matrix's 12 fraction bits, and the offset is
            // scaled up to match the sums.
            const __int128 dot = static_cast<__int128>(view->m[3 * n]) * sum[0] +
                                 static_cast<__int128>(view->m[3 * n + 1]) * sum[1] +
                                 static_cast<__int128>(view->m[3 * n + 2]) * sum[2];
            r[n] = static_cast<int64_t>(dot >> 12) + static_cast<int64_t>(view->view[n]) * 0x1000;
        }
        // Stored only now, because every row of the rotation reads all three old sums.
        for (int n = 0; n < 3; ++n) sum[n] = r[n];
    }

    // 2. MAC and IR. IR3's flag follows the depth (sum3 >> 12), whatever sf is.
    for (int n = 0; n < 3; ++n) {
        sum[n] = check44(s, n + 1, sum[n]);
        s.MAC[n + 1] = static_cast<int32_t>(sum[n] >> m.sh);
    }
    sat_ir(s, 1, s.MAC[1], m.lm);
    sat_ir(s, 2, s.MAC[2], m.lm);
    const int32_t lo = m.lm ? 0 : -0x8000;
    // Limited without sat_ir, which would also set the flag from MAC3. With sf clear and a sum of
    // 0x10000, IR3 is cut to 0x7FFF, yet the depth is only 16 and no IR3 flag is raised.
    s.IR[3] = static_cast<int16_t>(s.MAC[3] < lo ? lo : (s.MAC[3] > 0x7FFF ? 0x7FFF : s.MAC[3]));
    const int64_t depth = sum[2] >> 12;
    if (depth < -0x8000 || depth > 0x7FFF) s.FLAG |= F_IR(3);

    // 3. Depth FIFO.
    s.SZ[0] = s.SZ[1];
    s.SZ[1] = s.SZ[2];
    s.SZ[2] = s.SZ[3];
    // SZ3 is unsigned, so its range differs from that of IR3: a depth of 0x8000 raises the IR3
    // flag above but is stored here whole and without the SZ flag.
    if (depth < 0) {
        s.SZ[3] = 0;
        s.FLAG |= F_SZ_OTZ;
    } else if (depth > 0xFFFF) {
        s.SZ[3] = 0xFFFF;
        s.FLAG |= F_SZ_OTZ;
    } else {
        s.SZ[3] = static_cast<uint16_t>(depth);
    }

    // 4. Quotient.
    const uint32_t hs = enhanced ? gte_projection_distance(s.H) : s.H;
    bool overflow = false;
    // Divides by the limited SZ3, so a negative depth arrives as 0. The quotient serves x, y and,
    // for the last vertex, the depth cue.
    const int64_t q = gte_divide(hs, s.SZ[3], &overflow);
    if (overflow) s.FLAG |= F_DIVIDE;

    // 5-7. Screen position (16.16).
    int64_t p = q * s.IR[1];
    // Applied before OFX is added, so it changes the distance from the projection centre and not
    // the centre itself.
    if (enhanced) {
        p = gte_horizontal_factor(p, s.SZ[3]);
        gte_dome_probe_note(s.SZ[3]);
    }
    int64_t xs = p + s.OFX;
    int64_t ys = q * s.IR[2] + s.OFY;
    // Receives both positions by pointer ahead of the flag tests and the screen limits, so a
    // changed position goes through them too.
    if (enhanced) gte_pose_projection(s, hs, &xs, &ys);

    // 8-9. MAC0 flags, then the screen FIFO.
    flag_mac0(s, xs);
    flag_mac0(s, ys);
    // The shift rounds down: -0x8000, half a pixel left of 0, becomes -1. The fraction stays in xs
    // and ys for the precise vertex below.
    int64_t sx = xs >> 16, sy = ys >> 16;
    if (sx < -0x400 || sx > 0x3FF) {
        sx = sx < 0 ? -0x400 : 0x3FF;
        s.FLAG |= F_SX2;
    }
    if (sy < -0x400 || sy > 0x3FF) {
        sy = sy < 0 ? -0x400 : 0x3FF;
        s.FLAG |= F_SY2;
    }
    // The casts through uint16_t keep the sign bits of x out of the upper half: x = -1 and y = 2
    // give 0x0002FFFF.
    const uint32_t word = static_cast<uint16_t>(sx) | (static_cast<uint32_t>(static_cast<uint16_t>(sy)) << 16);
    GTEScreenXY pushed;
    std::memcpy(&pushed, &word, 4);  // one word store: no forwarding stall on the next shift
    s.SXY[0] = s.SXY[1];
    s.SXY[1] = s.SXY[2];
    s.SXY[2] = pushed;
    // SXYP has to equal SXY2 in the canonical register form.
    s.SXY[3] = pushed;

    // 10-11. Precise vertex and geometry correction.
    if (!sandbox) {
        // A wider limit than the screen FIFO's: 0x10000000 in 16.16 is 4096 pixels, so off-screen
        // vertices keep their position and still fit 32 bits.
        auto limit = [](int64_t x) {
            return static_cast<int32_t>(x < -0x10000000 ? -0x10000000 : (x > 0x0FFFFFFF ? 0x0FFFFFFF : x));
        };
        pgxp_gte_push_sxy(limit(xs), limit(ys), s.SZ[3], word);
    }
    if (enhanced) gte_geometry_record(word, xs, ys);

    // 12. Depth cue factor, from the last vertex only.
    if (last) {
        // IR0 is derived from the 64-bit value, before the cut to MAC0, and limited to 0..0x1000,
        // that is 0 to 1.0: a mac0 of 0x1800000 gives 0x1800, stored as 0x1000 with the flag.
        const int64_t mac0 = q * s.DQA + s.DQB;
        flag_mac0(s, mac0);
        s.MAC[0] = static_cast<int32_t>(mac0);
        const int64_t ir0 = mac0 >> 12;
        if (ir0 < 0 || ir0 > 0x1000) {
            s.IR[0] = ir0 < 0 ? 0 : 0x1000;
            s.FLAG |= F_IR0;
        } else {
            s.IR[0] = static_cast<int16_t>(ir0);
        }
    }
}

// The steps hand over through IR1..IR3: light_transform leaves the light intensities there and
// light_color turns them into a colour, so the order is fixed.
void gte_ncs_internal(GTEState& s, int vertex, const Mode& m)
{
    light_transform(s, s.V[vertex], m);
    light_color(s, m);
    color_push(s);
}

void gte_nccs_internal(GTEState& s, int vertex, const Mode& m)
{
    light_transform(s, s.V[vertex], m);
    light_color(s, m);
    color_output(s, m);
}

// Both the tint by RGBC and the fade to the far colour happen in depth_cue_color, which reads the
// IR values light_color has just left.
void gte_ncds_internal(GTEState& s, int vertex, const Mode& m)
{
    light_transform(s, s.V[vertex], m);
    light_color(s, m);
    depth_cue_color(s, m);
}

// An unassigned command never reaches this, which is how FLAG survives it.
inline void begin(GTEState& s) { s.FLAG = 0; }

// gte_execute takes a null here as unassigned and returns before its switch, so a command needs
// both a name in this table and a case there.
const char* const s_command_names[64] = {
    nullptr, "RTPS", nullptr, nullptr, nullptr, nullptr, "NCLIP", nullptr,  // 00
    nullptr, nullptr, nullptr, nullptr, "OP", nullptr, nullptr, nullptr,     // 08
    "DPCS", "INTPL", "MVMVA", "NCDS", "CDP", nullptr, "NCDT", nullptr,       // 10
    nullptr, nullptr, nullptr, "NCCS", "CC", nullptr, "NCS", nullptr,        // 18
    "NCT", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,    // 20
    "SQR", "DPCL", "DPCT", nullptr, nullptr, "AVSZ3", "AVSZ4", nullptr,      // 28
    "RTPT", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,   // 30
    nullptr, nullptr, nullptr, nullptr, nullptr, "GPF", "GPL", "NCCT",       // 38
};

// The count may be read from another thread; relaxed order is enough because no other data depends
// on it.
std::atomic<uint64_t> s_unassigned_commands{0};
bool s_unassigned_reported = false;

}  // namespace

const char* gte_command_name(uint32_t command)
{
    // Null for an unassigned number as well as for one outside the table, so callers have to test
    // the result.
    return command < 64 ? s_command_names[command] : nullptr;
}

void gte_rtps(GTEState& s, uint32_t instruction)
{
    begin(s);
    gte_rtps_internal(s, 0, true, instruction, gte_replay_sandbox_active());
    flag_summary(s);
}

void gte_rtpt(GTEState& s, uint32_t instruction)
{
    begin(s);
    const bool sandbox = gte_replay_sandbox_active();
    // After three pushes SXY0..SXY2 and SZ1..SZ3 hold vertices 0 to 2, and SZ0 holds the depth
    // that was in SZ3 before the command.
    for (int i = 0; i < 3; ++i) gte_rtps_internal(s, i, i == 2, instruction, sandbox);
    flag_summary(s);
}

void gte_nclip(GTEState& s, uint32_t)
{
    begin(s);
    const GTEScreenXY* p = s.SXY;
    // Twice the signed area of the triangle, so its sign tells the winding: (0,0), (10,0), (0,10)
    // gives 100, and swapping the last two points gives -100.
    int64_t mac0 = mul(p[0].x, p[1].y - p[2].y) + mul(p[1].x, p[2].y - p[0].y) + mul(p[2].x, p[0].y - p[1].y);
    flag_mac0(s, mac0);
    // Follows the flag test, so the MAC0 flags describe the product of the registers even when the
    // adjusted value differs.
    mac0 = gte_nclip_adjust(s, mac0);
    s.MAC[0] = static_cast<int32_t>(mac0);
    flag_summary(s);
}

void gte_op(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    // The cross product of the rotation matrix's diagonal with IR1..IR3. A difference of two
    // 16-bit products fits 32 bits, so no overflow check is needed.
    const int64_t d1 = s.RT[0], d2 = s.RT[4], d3 = s.RT[8];
    const int64_t ir1 = s.IR[1], ir2 = s.IR[2], ir3 = s.IR[3];
    s.MAC[1] = static_cast<int32_t>((d2 * ir3 - d3 * ir2) >> m.sh);
    s.MAC[2] = static_cast<int32_t>((d3 * ir1 - d1 * ir3) >> m.sh);
    s.MAC[3] = static_cast<int32_t>((d1 * ir2 - d2 * ir1) >> m.sh);
    for (int n = 1; n <= 3; ++n) sat_ir(s, n, s.MAC[n], m.lm);
    flag_summary(s);
}

void gte_dpcs(GTEState& s, uint32_t instruction)
{
    begin(s);
    // The shift by 16 is 4 fraction bits for the colour and 12 for the interpolation: with sf set
    // and IR0 = 0, MAC becomes R * 16 and the pushed byte is R.
    const int64_t a[3] = {int64_t{s.RGBC[0]} << 16, int64_t{s.RGBC[1]} << 16, int64_t{s.RGBC[2]} << 16};
    depth_cue_from_mac(s, a, mode_of(instruction));
    color_push(s);
    flag_summary(s);
}

void gte_intpl(GTEState& s, uint32_t instruction)
{
    begin(s);
    // Captured first, because the interpolation overwrites IR1..IR3 in its first pass.
    const int64_t a[3] = {mul(s.IR[1], 0x1000), mul(s.IR[2], 0x1000), mul(s.IR[3], 0x1000)};
    depth_cue_from_mac(s, a, mode_of(instruction));
    color_push(s);
    flag_summary(s);
}

void gte_mvmva(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    const uint32_t mx = (instruction >> 17) & 3, vx = (instruction >> 15) & 3, cv = (instruction >> 13) & 3;

    int16_t mat[9];
    if (mx == 0) {
        std::memcpy(mat, s.RT, sizeof mat);
    } else if (mx == 1) {
        std::memcpy(mat, s.LLM, sizeof mat);
    } else if (mx == 2) {
        std::memcpy(mat, s.LCM, sizeof mat);
    } else {
        // Not a matrix register set: what the console's selector reads here.
        const int16_t r16 = static_cast<int16_t>(s.RGBC[0] << 4);
        // With R = 0x80 the first row is -0x800, 0x800, IR0; the other two rows repeat RT[2] and
        // RT[4].
        const int16_t garbage[9] = {static_cast<int16_t>(-r16), r16, s.IR[0],
                                    s.RT[2], s.RT[2], s.RT[2], s.RT[4], s.RT[4], s.RT[4]};
        std::memcpy(mat, garbage, sizeof mat);
    }
    // A copy, because with vx = 3 the source is IR1..IR3, which the rows below replace one after
    // another.
    int16_t vec[3];
    if (vx < 3) {
        vec[0] = s.V[vx].x;
        vec[1] = s.V[vx].y;
        vec[2] = s.V[vx].z;
    } else {
        vec[0] = s.IR[1];
        vec[1] = s.IR[2];
        vec[2] = s.IR[3];
    }
    int64_t tr[3] = {0, 0, 0};
    // cv = 3 selects no translation, and tr stays zero.
    const int32_t* t = cv == 0 ? s.TR : cv == 1 ? s.BK : cv == 2 ? s.FC : nullptr;
    if (t)
        for (int n = 0; n < 3; ++n) tr[n] = mul(t[n], 0x1000);

    for (int n = 0; n < 3; ++n) {
        const int16_t* row = mat + 3 * n;
        if (cv == 2) {
            // The far-colour translation only reaches the flags: the first
            // term is checked and then lost.
            const int64_t first = check44(s, n + 1, tr[n] + mul(row[0], vec[0])) >> m.sh;
            // Tested against the signed limits even when lm is set, and only FLAG changes; MAC and
            // IR come from the second and third terms alone.
            if (first < -0x8000 || first > 0x7FFF) s.FLAG |= F_IR(n + 1);
            gte_store_mac_ir(s, n + 1, wrap44(mul(row[1], vec[1])) + mul(row[2], vec[2]), m);
        } else {
            int64_t a = check44(s, n + 1, tr[n] + mul(row[0], vec[0]));
            a = check44(s, n + 1, a + mul(row[1], vec[1]));
            gte_store_mac_ir(s, n + 1, a + mul(row[2], vec[2]), m);
        }
    }
    flag_summary(s);

    // Comes after flag_summary so that the record carries the final FLAG. The matrix and vector
    // are the saved inputs, since IR now holds the result.
    if (!gte_replay_sandbox_active()) {
        PGXPMvmvaRecord rec;
        rec.mx = mx;
        rec.v = vx;
        rec.cv = cv;
        rec.shift = static_cast<uint32_t>(m.sh);
        std::memcpy(rec.matrix, mat, sizeof mat);
        std::memcpy(rec.vector, vec, sizeof vec);
        for (int n = 0; n < 3; ++n) {
            // Already scaled by 0x1000, and filled in for cv = 2 as well, although the MAC values
            // beside it leave the translation out.
            rec.translation[n] = tr[n];
            rec.mac[n] = s.MAC[n + 1];
            rec.ir[n] = s.IR[n + 1];
        }
        rec.flag = s.FLAG;
        pgxp_gte_mvmva(&rec);
    }
}

void gte_ncds(GTEState& s, uint32_t instruction)
{
    begin(s);
    gte_ncds_internal(s, 0, mode_of(instruction));
    flag_summary(s);
}

void gte_cdp(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    // Starts at the colour step: the intensities are whatever IR1..IR3 hold on entry, and no
    // vertex is read.
    light_color(s, m);
    depth_cue_color(s, m);
    flag_summary(s);
}

void gte_ncdt(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    // One FLAG gathers the errors of all three vertices, and their colours end up in RGB0..RGB2 in
    // vertex order.
    for (int i = 0; i < 3; ++i) gte_ncds_internal(s, i, m);
    flag_summary(s);
}

void gte_nccs(GTEState& s, uint32_t instruction)
{
    begin(s);
    gte_nccs_internal(s, 0, mode_of(instruction));
    flag_summary(s);
}

void gte_cc(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    // Takes its intensities from IR as gte_cdp does, but tints by RGBC without fading to the far
    // colour.
    light_color(s, m);
    color_output(s, m);
    flag_summary(s);
}

void gte_ncs(GTEState& s, uint32_t instruction)
{
    begin(s);
    gte_ncs_internal(s, 0, mode_of(instruction));
    flag_summary(s);
}

void gte_nct(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    for (int i = 0; i < 3; ++i) gte_ncs_internal(s, i, m);
    flag_summary(s);
}

void gte_sqr(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    for (int n = 1; n <= 3; ++n) {
        // A square is at most 2^30 and fits MAC even unshifted; IR can still saturate, as 0x100
        // with sf clear gives 0x10000 and is limited to 0x7FFF.
        s.MAC[n] = static_cast<int32_t>(mul(s.IR[n], s.IR[n]) >> m.sh);
        sat_ir(s, n, s.MAC[n], m.lm);
    }
    flag_summary(s);
}

void gte_dpcl(GTEState& s, uint32_t instruction)
{
    begin(s);
    // Unlike gte_dpcs, which fades RGBC itself, this fades RGBC multiplied by IR1..IR3.
    depth_cue_color(s, mode_of(instruction));
    flag_summary(s);
}

void gte_dpct(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    for (int i = 0; i < 3; ++i) {
        // The colours come from the FIFO, but color_push still takes CODE from RGBC, so the top
        // byte of c is dropped.
        const uint32_t c = s.RGB[0];  // each push advances the FIFO
        const int64_t a[3] = {int64_t{c & 0xFF} << 16, int64_t{(c >> 8) & 0xFF} << 16,
                              int64_t{(c >> 16) & 0xFF} << 16};
        depth_cue_from_mac(s, a, m);
        color_push(s);
    }
    flag_summary(s);
}

void gte_avsz3(GTEState& s, uint32_t)
{
    begin(s);
    // Leaves out SZ0, which after RTPT holds a depth from before that command.
    average_z(s, mul(s.ZSF3, int64_t{s.SZ[1]} + s.SZ[2] + s.SZ[3]));
    flag_summary(s);
}

void gte_avsz4(GTEState& s, uint32_t)
{
    begin(s);
    average_z(s, mul(s.ZSF4, int64_t{s.SZ[0]} + s.SZ[1] + s.SZ[2] + s.SZ[3]));
    flag_summary(s);
}

void gte_gpf(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    for (int n = 1; n <= 3; ++n) {
        s.MAC[n] = static_cast<int32_t>(mul(s.IR[n], s.IR[0]) >> m.sh);
        sat_ir(s, n, s.MAC[n], m.lm);
    }
    // color_push works from MAC, not from the limited IR, so each colour byte has its own limits
    // and flags.
    color_push(s);
    flag_summary(s);
}

void gte_gpl(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    for (int n = 1; n <= 3; ++n) {
        // Brings the old MAC to the scale of the product, so that one shift serves both. With sf
        // set, MAC 100, IR 0x200 and IR0 0x800 give 409600 + 1048576, and shifted by 12 that is
        // 356.
        const int64_t base = mul(s.MAC[n], int64_t{1} << m.sh);
        s.MAC[n] = static_cast<int32_t>((base + mul(s.IR[n], s.IR[0])) >> m.sh);
        sat_ir(s, n, s.MAC[n], m.lm);
    }
    color_push(s);
    flag_summary(s);
}

void gte_ncct(GTEState& s, uint32_t instruction)
{
    begin(s);
    const Mode m = mode_of(instruction);
    // The mode is decoded once, and each pass replaces MAC and IR, so afterwards they describe the
    // third vertex only.
    for (int i = 0; i < 3; ++i) gte_nccs_internal(s, i, m);
    flag_summary(s);
}

}  // namespace Quarrin::GTE

using namespace Quarrin::GTE;

extern "C" {

PsxProjectionCommandHook g_psx_projection_command = nullptr;

uint64_t gte_unassigned_command_count(void)
{
    return s_unassigned_commands.load(std::memory_order_relaxed);
}

uint64_t g_gte_command_count = 0;

void gte_execute(CPUState* ctx, uint32_t instruction)
{
    // Raised before the table test, so unassigned numbers are counted here too.
    g_gte_command_count++;
    const uint32_t cmd = instruction & 0x3F;
    if (!s_command_names[cmd]) {
        // The console leaves every register, FLAG included, as it was.
        s_unassigned_commands.fetch_add(1, std::memory_order_relaxed);
        if (!s_unassigned_reported) {
            s_unassigned_reported = true;
            std::fprintf(stderr,
                         "quarrin: WARNING: GTE command 0x%02X (word 0x%07X) is not assigned; "
                         "ignored as the console does\n",
                         cmd, instruction & 0x1FFFFFFu);
        }
        // An unassigned command still occupies the coprocessor for the latency derived from its
        // word.
        psx_gte_set(ctx, psx_gte_cmd_latency(instruction));
        return;
    }

    const bool projection = cmd == GTE_CMD_RTPS || cmd == GTE_CMD_RTPT;
    uint32_t saved_rt_tr[8];
    bool restore_rt_tr = false;
    if (projection && g_psx_projection_command) {
        // Saved ahead of the hook, which may rewrite these eight words, and the hook runs ahead of
        // gte_unpack, so its changes take effect in this command.
        std::memcpy(saved_rt_tr, ctx->cop2_ctrl, sizeof saved_rt_tr);
        restore_rt_tr = g_psx_projection_command(ctx, instruction) != 0;
    }

    GTEState s;
    gte_unpack(*ctx, s);
    if (projection && !gte_replay_sandbox_active()) psx_ws_note_gte_project(cmd == GTE_CMD_RTPT ? 3 : 1);

    switch (cmd) {
    case GTE_CMD_RTPS: gte_rtps(s, instruction); break;
    case GTE_CMD_NCLIP: gte_nclip(s, instruction); break;
    case GTE_CMD_OP: gte_op(s, instruction); break;
    case GTE_CMD_DPCS: gte_dpcs(s, instruction); break;
    case GTE_CMD_INTPL: gte_intpl(s, instruction); break;
    case GTE_CMD_MVMVA: gte_mvmva(s, instruction); break;
    case GTE_CMD_NCDS: gte_ncds(s, instruction); break;
    case GTE_CMD_CDP: gte_cdp(s, instruction); break;
    case GTE_CMD_NCDT: gte_ncdt(s, instruction); break;
    case GTE_CMD_NCCS: gte_nccs(s, instruction); break;
    case GTE_CMD_CC: gte_cc(s, instruction); break;
    case GTE_CMD_NCS: gte_ncs(s, instruction); break;
    case GTE_CMD_NCT: gte_nct(s, instruction); break;
    case GTE_CMD_SQR: gte_sqr(s, instruction); break;
    case GTE_CMD_DPCL: gte_dpcl(s, instruction); break;
    case GTE_CMD_DPCT: gte_dpct(s, instruction); break;
    case GTE_CMD_AVSZ3: gte_avsz3(s, instruction); break;
    case GTE_CMD_AVSZ4: gte_avsz4(s, instruction); break;
    case GTE_CMD_RTPT: gte_rtpt(s, instruction); break;
    case GTE_CMD_GPF: gte_gpf(s, instruction); break;
    case GTE_CMD_GPL: gte_gpl(s, instruction); break;
    case GTE_CMD_NCCT: gte_ncct(s, instruction); break;
    default: break;
    }

    pgxp_gte_op_end(cmd);
    gte_pack(s, *ctx);
    // Has to follow gte_pack, otherwise the matrix the hook put in for this one command could
    // remain in the context.
    if (restore_rt_tr) std::memcpy(ctx->cop2_ctrl, saved_rt_tr, sizeof saved_rt_tr);
    psx_gte_set(ctx, psx_gte_cmd_latency(instruction));
}

}  // extern "C"
