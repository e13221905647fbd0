/*
 * Fills the widescreen fields of the game record from the parsed [widescreen] table.
 * read_widescreen is the one entry point: it reads the main keys, hands the cull and bg2d tables
 * to their own helpers, and reads backdrop and dome itself. An optional key that is absent leaves
 * its field as it was, a plain key overwrites it, and the site tables append. A site entry pairs
 * an address with the MIPS instruction word expected there, and only the form of that word is
 * checked here. The first fault throws, and as some values are stored before they are tested, a
 * record whose read threw may be partly filled.
 */
#include "config/game_config_tables.h"

#include "config/small_parsers.h"
#include "config/toml_values.h"

#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <toml.hpp>

namespace QuarrinV4::game_tables {

using namespace toml_values;

namespace {

// Throws instead of returning, so the code after a check can rely on that check having held.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// A MIPS instruction word holds rs in bits 25 to 21 and rt in bits 20 to 16. For 0x24020140 (ADDIU
// v0, zero, 320) rs_of gives 0 and rt_of gives 2.
constexpr uint32_t rs_of(uint32_t insn) { return (insn >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t insn) { return (insn >> 16) & 31; }

// Instruction forms the site tables accept.
constexpr bool is_slt_or_sltu(uint32_t insn) { return (insn & 0xFC00003Eu) == 0x2Au; }
// Both masks leave out the one bit that separates the signed form from the unsigned one. Here that
// is bit 26, so opcodes 0x0A and 0x0B both match; above it is bit 0, so function codes 0x2A and
// 0x2B both match.
constexpr bool is_slti_or_sltiu(uint32_t insn) { return (insn & 0xF8000000u) == 0x28000000u; }

// Takes the keys that sit directly in [widescreen]. Keys that depend on each other are tested for
// presence together before either is stored, apart from the sprite pair, which is tested on the
// stored result.
void read_main_keys(const toml::value& ws, const std::string& path, GameConfig& cfg)
{
    if (has(ws, "sprite_tag_funcs"))
        cfg.sprite_tag_funcs = hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs");
    if (has(ws, "sprite_anchor_addr"))
        cfg.sprite_anchor_addr = hex(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
    // Tests the record and not the document, so an anchor address written as 0 counts as none, and
    // an empty function list needs no anchor.
    if (!cfg.sprite_tag_funcs.empty() && cfg.sprite_anchor_addr == 0)
        fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path));
    if (has(ws, "hud_sprt_squash")) cfg.hud_sprt_squash = boolean(ws, "hud_sprt_squash");
    if (has(ws, "auto_ui_squash")) cfg.auto_ui_squash = boolean(ws, "auto_ui_squash");
    if (has(ws, "auto_ui_anchor")) {
        const std::string anchor = str(ws, "auto_ui_anchor");
        if (anchor != "edges" && anchor != "in_place")
            fail(fmt::format("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"", path,
                             anchor));
        // Only the two accepted spellings get this far, so one comparison settles both: "edges"
        // sets the flag to false even if it was true before.
        cfg.auto_ui_in_place = anchor == "in_place";
    }
    if (has(ws, "full_2d")) cfg.full_2d = boolean(ws, "full_2d");
    if (has(ws, "gte_game_mode")) cfg.gte_game_mode = boolean(ws, "gte_game_mode");
    if (has(ws, "precise_nclip")) cfg.precise_nclip = boolean(ws, "precise_nclip");

    const bool has_state_addr = has(ws, "gameplay_state_addr");
    // Comparing the two presence flags catches either key standing alone. With neither key the
    // block below is skipped and the record keeps its values.
    if (has_state_addr != has(ws, "gameplay_state_values"))
        fail(fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", path));
    if (has_state_addr) {
        cfg.gameplay_state_addr = hex(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
        cfg.gameplay_state_values = hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values");
        if (cfg.gameplay_state_values.empty())
            fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", path));
    }
    if (has(ws, "native_wide")) cfg.native_wide = boolean(ws, "native_wide");
    if (has(ws, "nw_hud_corners")) cfg.nw_hud_corners = boolean(ws, "nw_hud_corners");

    const bool has_lo = has(ws, "nw_left_hud_packet_lo");
    if (has_lo != has(ws, "nw_left_hud_packet_hi"))
        fail(fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together",
                         path));
    if (has_lo) {
        cfg.nw_left_hud_packet_lo = hex(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
        cfg.nw_left_hud_packet_hi = hex(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
        // Equal ends are refused as well as reversed ones, so a pair that passes is never an empty
        // range.
        if (cfg.nw_left_hud_packet_lo >= cfg.nw_left_hud_packet_hi)
            fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path));
    }
    if (has(ws, "nw_backdrop")) cfg.nw_backdrop = boolean(ws, "nw_backdrop");
    if (has(ws, "clear_reveal")) cfg.clear_reveal = boolean(ws, "clear_reveal");
    if (has(ws, "nw_flat_backdrop")) cfg.nw_flat_backdrop = boolean(ws, "nw_flat_backdrop");
    if (has(ws, "nw_phase_backdrop")) cfg.nw_phase_backdrop = boolean(ws, "nw_phase_backdrop");
    if (has(ws, "nw_textured_edges")) cfg.nw_textured_edges = boolean(ws, "nw_textured_edges");
    if (has(ws, "nw_textured_edge_scale")) {
        const int32_t scale = i32(ws, "nw_textured_edge_scale");
        // 0 is accepted as a value apart from the 100 to 400 range, while 1 to 99 and negative
        // numbers fail. The field is set only after this test.
        if (scale != 0 && (scale < 100 || scale > 400))
            fail(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path));
        cfg.nw_textured_edge_scale = scale;
    }
    if (has(ws, "nw_full_mirror")) cfg.nw_full_mirror = boolean(ws, "nw_full_mirror");

    if (has(ws, "signed_x_bound")) {
        // Lives for this one read, so it finds duplicates within the document's table but not
        // against sites already in the record. Reading twice into the same record would append the
        // sites twice.
        std::set<uint32_t> seen;
        for (const toml::value& e : toml::find<toml::array>(ws, "signed_x_bound")) {
            WidescreenSignedBoundSite site;
            site.address = hex(e, "address", "widescreen.signed_x_bound.address");
            site.expected = hex(e, "expected", "widescreen.signed_x_bound.expected");
            const uint32_t x = site.expected;
            // The first test takes opcode 0x09 (ADDIU). The second ignores bit 27, so it takes
            // both 0x0D (ORI, 0x34000000) and 0x0F (LUI, 0x3C000000).
            if ((x & 0xFC000000u) != 0x24000000u && (x & 0xF4000000u) != 0x34000000u)
                fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", path));
            // Separates ADDIU and ORI from LUI, which has bit 27 set and so gives 0x2C000000 under
            // this mask. This works only because the test above has already ruled out other
            // opcodes. LUI entries skip the three checks inside.
            if ((x & 0x2C000000u) == 0x24000000u) {
                // With rs as $zero the instruction loads a constant, so its immediate is the whole
                // value. 0x24020140 passes all three checks: rs is 0, rt is 2 and the immediate is
                // 0x140, or 320.
                if (rs_of(x) != 0)
                    fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", path));
                if (rt_of(x) == 0)
                    fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero",
                                     path));
                if ((x & 0xFFFFu) == 0)
                    fail(fmt::format(
                        "{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge",
                        path));
            }
            // Duplicates are compared on the result of physical(), while the site keeps the
            // address as the document wrote it.
            if (!seen.insert(physical(site.address)).second)
                fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path,
                                 physical(site.address)));
            cfg.signed_x_bound_sites.push_back(site);
        }
    }
    if (has(ws, "offer")) cfg.offer = boolean(ws, "offer");
    if (has(ws, "offer_ultrawide")) cfg.offer_ultrawide = boolean(ws, "offer_ultrawide");
    if (has(ws, "adaptive_view")) cfg.adaptive_view = boolean(ws, "adaptive_view");
}

// Each entry must name a BNE that compares a register with $zero. The messages carry no file path,
// since this helper is not given one.
void read_masked_reject(const toml::value& cull, GameConfig& cfg)
{
    std::set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "masked_reject")) {
        WidescreenMaskedRejectSite site;
        site.address = hex(e, "address", "widescreen.cull.masked_reject.address");
        site.expected = hex(e, "expected", "widescreen.cull.masked_reject.expected");
        site.reject_mask = hex(e, "reject_mask", "widescreen.cull.masked_reject.reject_mask");
        // The mask covers the opcode and the rt field, so it demands BNE with rt as $zero.
        // 0x14400005 passes with rs 2. An rs of $zero would compare zero with itself and never
        // branch, so it is refused.
        if (site.address % 4 != 0 || (site.expected & 0xFC1F0000u) != 0x14000000u || rs_of(site.expected) == 0 ||
            site.reject_mask == 0)
            fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
        // Dropping the top three bits makes the segment views of one address equal: 0x80012340 and
        // 0x00012340 both become 0x00012340, and the second is refused.
        if (!seen.insert(site.address & 0x1FFFFFFCu).second) fail("duplicate masked_reject address");
        cfg.masked_reject_sites.push_back(site);
        // Tested after the append, so 256 sites pass and the 257th throws. The count includes
        // sites the record already held.
        if (cfg.masked_reject_sites.size() > 256) fail("masked_reject supports at most 256 sites");
    }
}

// Each entry names a set-on-less-than instruction and a fixed result for it. All four forms are
// accepted, as each writes its result to a register.
void read_keep(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    std::set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "keep")) {
        WidescreenCullKeepSite site;
        site.address = hex(e, "address", "widescreen.cull.keep.address");
        site.expected = hex(e, "expected", "widescreen.cull.keep.expected");
        site.result = i32(e, "result");
        if (!is_slti_or_sltiu(site.expected) && !is_slt_or_sltu(site.expected))
            fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path));
        // A set-on-less-than can only produce 0 or 1, so no other result could come from the
        // instruction itself.
        if (site.result != 0 && site.result != 1)
            fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path));
        if (!seen.insert(physical(site.address)).second)
            fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, physical(site.address)));
        cfg.cull_keep_sites.push_back(site);
    }
}

void read_scale(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    std::set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "scale")) {
        WidescreenCullScaleSite site;
        site.address = hex(e, "address", "widescreen.cull.scale.address");
        site.expected = hex(e, "expected", "widescreen.cull.scale.expected");
        const std::string operand = str(e, "operand");
        if (operand != "rs" && operand != "rt")
            fail(fmt::format("{}: [[widescreen.cull.scale]] operand must be rs or rt", path));
        // The text has been checked by now, so anything other than "rt" is "rs": 0 stands for rs
        // and 1 for rt.
        site.operand = operand == "rt" ? 1 : 0;
        site.half_extent = i32(e, "half_extent");
        if (site.half_extent < 1 || site.half_extent > 1024)
            fail(fmt::format("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path));
        // Only the register forms are accepted, because there rs and rt are both inputs of the
        // comparison. In SLTI and SLTIU the rt field names the destination, so an operand of "rt"
        // would not be a compared value.
        if (!is_slt_or_sltu(site.expected))
            fail(fmt::format("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path));
        if (!seen.insert(physical(site.address)).second)
            fail(fmt::format("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, physical(site.address)));
        cfg.cull_scale_sites.push_back(site);
    }
}

// Accepts an instruction that loads a small positive constant into a register, ADDI or ADDIU from
// $zero.
void read_angle(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    std::set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "angle")) {
        WidescreenAngleSite site;
        site.address = hex(e, "address", "widescreen.cull.angle.address");
        site.expected = hex(e, "expected", "widescreen.cull.angle.expected");
        const uint32_t op = site.expected >> 26;
        // Sign-extended as the processor does it, so 0xFFFF reads as -1 and fails the lower limit.
        // For 0x24030155 the opcode is 9, rs is 0 and the immediate is 341, which passes.
        const int32_t imm = (int16_t)(site.expected & 0xFFFFu);
        if ((op != 8 && op != 9) || rs_of(site.expected) != 0 || imm < 1 || imm > 1023)
            fail(fmt::format(
                "{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]", path));
        if (site.address % 4 != 0)
            fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, site.address));
        if (!seen.insert(site.address & 0x1FFFFFFCu).second)
            fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path, site.address & 0x1FFFFFFCu));
        cfg.cull_angle_sites.push_back(site);
    }
}

// Reads the settings shared by the whole cone first, checks them, and then reads the sites. The
// order matters because a site that leaves out a register takes the shared one, which must be in
// range by then.
void read_aspect_cone(const toml::value& cone, const std::string& path, GameConfig& cfg)
{
    const std::string pre = fmt::format("{}: [widescreen.cull.aspect_cone] ", path);
    WidescreenAspectConeConfig& c = cfg.aspect_cone;
    c.forward_addr = hex(cone, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
    c.object_type_offset = i32(cone, "object_type_offset");
    c.object_reg = i32(cone, "object_reg");
    c.x_reg = i32(cone, "x_reg");
    c.z_reg = i32(cone, "z_reg");
    c.y_reg = i32(cone, "y_reg");
    // These two are optional and otherwise keep the record's values, but the range checks below
    // run on them either way.
    if (has(cone, "hysteresis_pixels")) c.hysteresis_pixels = i32(cone, "hysteresis_pixels");
    if (has(cone, "queue_reserve")) c.queue_reserve = i32(cone, "queue_reserve");

    // MIPS has 32 general registers, numbered 0 to 31. The same test serves the shared registers
    // and those of each site.
    auto is_reg = [](int32_t r) { return r >= 0 && r <= 31; };
    if (c.object_type_offset < 0 || c.object_type_offset > 65535)
        fail(pre + "object_type_offset must be in [0, 65535]");
    if (!is_reg(c.object_reg) || !is_reg(c.x_reg) || !is_reg(c.z_reg) || !is_reg(c.y_reg))
        fail(pre + "register indices must be in [0, 31]");
    if (c.hysteresis_pixels < 0 || c.hysteresis_pixels > 256 || c.queue_reserve < 0 || c.queue_reserve > 256)
        fail(pre + "hysteresis_pixels and queue_reserve must be in [0, 256]");
    if (c.forward_addr & 1) fail(pre + "forward_addr must be halfword-aligned");

    // Fetches an array and insists on three elements, which is what lets the loops below index 0
    // to 2 without a further check. It returns a copy of the array.
    auto three = [&](const char* key) {
        const toml::array& a = toml::find<toml::array>(cone, key);
        if (a.size() != 3) fail(fmt::format("{}{} must contain exactly three values", pre, key));
        return a;
    };
    // Addresses and masks are written as strings of hex, one for each of the three queues; the
    // capacities between them are TOML integers. Index q means the same queue in all three arrays.
    const toml::array addrs = three("queue_count_addrs");
    for (int q = 0; q < 3; ++q)
        c.queue_count_addrs[q] =
            parse_hex(toml::get<std::string>(addrs[q]), "widescreen.cull.aspect_cone.queue_count_addrs");
    const toml::array caps = three("queue_capacities");
    for (int q = 0; q < 3; ++q) {
        c.queue_capacities[q] = (int32_t)(uint32_t)(uint64_t)toml::get<toml::integer>(caps[q]);
        if (c.queue_capacities[q] < 0) fail(pre + "queue_capacities values must be non-negative");
    }
    const toml::array masks = three("queue_type_masks");
    for (int q = 0; q < 3; ++q)
        c.queue_type_masks[q] =
            parse_hex(toml::get<std::string>(masks[q]), "widescreen.cull.aspect_cone.queue_type_masks");

    for (int q = 0; q < 3; ++q) {
        // Waits for the last pass only to set which fault is reported first: the checks on queues
        // 0 and 1 come before it, the checks on queue 2 after it.
        if (q == 2 && (c.queue_type_masks[0] & c.queue_type_masks[1]))
            fail(pre + "queue_type_masks must not overlap");
        if (c.queue_count_addrs[q] & 1) fail(pre + "queue_count_addrs values must be halfword-aligned");
        if (c.queue_capacities[q] < 1 || c.queue_capacities[q] > 32767)
            fail(pre + "queue_capacities values must be in [1, 32767]");
        // Leaves at least one usable entry in each queue once the reserve is taken off: a reserve
        // of 256 fails with a capacity of 256 and passes with 257.
        if (c.queue_reserve >= c.queue_capacities[q])
            fail(pre + "queue_reserve must be smaller than every queue capacity");
    }
    // Together with the test of masks 0 and 1 in the loop, this proves that no bit is in two
    // masks. Masks 0x1, 0x6 and 0x4 pass the first test, but 0x4 & 0x7 is not zero, so they fail
    // here.
    if (c.queue_type_masks[2] & (c.queue_type_masks[0] | c.queue_type_masks[1]))
        fail(pre + "queue_type_masks must not overlap");

    if (!has(cone, "sites")) fail(pre + "requires at least one [[...sites]] entry");
    const std::string site_pre = fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] ", path);
    std::set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cone, "sites")) {
        WidescreenAspectConeSite s;
        s.address = hex(e, "address", "widescreen.cull.aspect_cone.sites.address");
        s.expected = hex(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
        const uint32_t op = s.expected >> 26;
        // Stricter than is_slt_or_sltu: only the signed function code 0x2A matches, and the shift
        // field must be zero.
        const bool slt = op == 0 && (s.expected & 0x3Fu) == 0x2A && ((s.expected >> 6) & 31) == 0;
        const bool slti = op == 0x0A;
        if (!slt && !slti) fail(site_pre + "expected must be signed SLTI or SLT");
        // An explicit key wins. Without one, SLTI supplies its own immediate, so 0x28420200 gives
        // 512. SLT has no immediate, and its -1 is bound to fail the range check below, which
        // makes the key compulsory for it.
        s.cosine_threshold = has(e, "cosine_threshold") ? i32(e, "cosine_threshold")
                                                         : (slti ? (int32_t)(s.expected & 0xFFFFu) : -1);
        if (s.cosine_threshold < 1 || s.cosine_threshold > 1023)
            fail(site_pre + "cosine_threshold must be in [1, 1023] (and is required for SLT)");
        // Pairs each key with the site field it fills and the shared value to use when the key is
        // absent. The pointers refer to this pass's s, so the table has to be built anew for each
        // site.
        const std::pair<const char*, std::pair<int32_t*, int32_t>> regs[] = {
            {"object_reg", {&s.object_reg, c.object_reg}},
            {"x_reg", {&s.x_reg, c.x_reg}},
            {"z_reg", {&s.z_reg, c.z_reg}},
            {"y_reg", {&s.y_reg, c.y_reg}},
        };
        for (const auto& [key, slot] : regs) {
            *slot.first = has(e, key) ? i32(e, key) : slot.second;
            if (!is_reg(*slot.first)) fail(fmt::format("{}{} must be in [0, 31]", site_pre, key));
        }
        if (has(e, "queue_guard")) s.queue_guard = boolean(e, "queue_guard");
        if (s.address % 4 != 0)
            fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address));
        // The address is known to be aligned here, so the mask only removes the segment bits. The
        // site itself keeps the full address.
        if (!seen.insert(s.address & 0x1FFFFFFCu).second)
            fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path, s.address & 0x1FFFFFFCu));
        cfg.aspect_cone_sites.push_back(s);
    }
}

// Reads the plain address lists, then the tables with their own readers, then the single values.
// With several faults in the document, this order decides which one is reported.
void read_cull(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
        {"bias_sites", &cfg.cull_bias_sites},
        {"bias_lower_sites", &cfg.cull_bias_lower_sites},
        {"range_sites", &cfg.cull_range_sites},
        {"a1_sites", &cfg.cull_a1_sites},
        {"screen_x_sites", &cfg.cull_screen_x_sites},
        {"slti_sites", &cfg.cull_slti_sites},
        {"slti_lower_sites", &cfg.cull_slti_lower_sites},
        {"bltz_sites", &cfg.cull_bltz_sites},
        {"negsub_sites", &cfg.cull_negsub_sites},
        {"vxrange_sites", &cfg.cull_vxrange_sites},
        {"depth_sites", &cfg.cull_depth_sites},
        {"plane_nx_sites", &cfg.cull_plane_nx_sites},
        {"xclip_load_sites", &cfg.cull_xclip_load_sites},
        {"nclip_keep_sites", &cfg.cull_nclip_keep_sites},
        {"nclip_exact_sites", &cfg.cull_nclip_exact_sites},
        {"branch_keep_sites", &cfg.cull_branch_keep_sites},
        {"bgez_sites", &cfg.cull_bgez_sites},
        {"clip_edge_x_load_sites", &cfg.cull_clip_edge_x_load_sites},
    };
    // A list that is present replaces the old one whole, even when it is empty. These lists carry
    // no instruction word, so no form is checked here. The key also completes the name used in
    // messages.
    for (const auto& [key, list] : lists)
        if (has(cull, key)) *list = hex_list(cull, key, std::string("widescreen.cull.") + key);

    if (has(cull, "clip_edge_width")) {
        // Held in 64 bits until the range is checked, because the cast below would turn -1 into
        // 4294967295.
        const int64_t w = i64(cull, "clip_edge_width");
        if (w < 1 || w > 1024) fail(fmt::format("{}: [widescreen.cull] clip_edge_width must be 1..1024", path));
        cfg.cull_clip_edge_width = (uint32_t)w;
    }
    if (has(cull, "masked_reject")) read_masked_reject(cull, cfg);
    if (has(cull, "keep")) read_keep(cull, path, cfg);
    if (has(cull, "scale")) read_scale(cull, path, cfg);
    if (has(cull, "angle")) read_angle(cull, path, cfg);
    // The cone reader takes its own table, while the four readers above take the cull table and
    // look up their arrays in it.
    if (has(cull, "aspect_cone")) read_aspect_cone(toml::find(cull, "aspect_cone"), path, cfg);
    if (has(cull, "guard_pixels")) {
        // Stored before it is tested, as is the activation guard below, so a value out of range is
        // already in the record when the check throws.
        cfg.cull_guard_pixels = i32(cull, "guard_pixels");
        if (cfg.cull_guard_pixels < 0 || cfg.cull_guard_pixels > 256)
            fail(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", path));
    }
    if (has(cull, "activation_guard_pixels")) {
        cfg.cull_activation_guard_pixels = i32(cull, "activation_guard_pixels");
        if (cfg.cull_activation_guard_pixels < 0 || cfg.cull_activation_guard_pixels > 256)
            fail(fmt::format("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", path));
    }
    if (has(cull, "screen_w_imms"))
        cfg.cull_screen_w_imms = hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms");
    if (has(cull, "screen_h_imms"))
        cfg.cull_screen_h_imms = hex_list(cull, "screen_h_imms", "widescreen.cull.screen_h_imms");
    if (has(cull, "auto_screen_x")) cfg.cull_auto_screen_x = boolean(cull, "auto_screen_x");
    if (has(cull, "auto_backdrop")) cfg.cull_auto_backdrop = boolean(cull, "auto_backdrop");
}

// Two tables drive the reading: addresses come as hex text, counts as TOML integers with a range
// check. A new key of either kind needs only a row in the right table.
void read_bg2d(const toml::value& bg, GameConfig& cfg)
{
    const std::pair<const char*, uint32_t*> hexes[] = {
        {"count_site", &cfg.bg2d_count_site},
        {"startcol_site", &cfg.bg2d_startcol_site},
        {"startx_site", &cfg.bg2d_startx_site},
        {"stream_left_site", &cfg.bg2d_stream_left_site},
        {"stream_right_site", &cfg.bg2d_stream_right_site},
        {"bufbase_site", &cfg.bg2d_bufbase_site},
        {"cap_site", &cfg.bg2d_cap_site},
        {"layer_base", &cfg.bg2d_layer_base},
        {"ring_base", &cfg.bg2d_ring_base},
        {"map_size_addr", &cfg.bg2d_map_size_addr},
        {"layer_stride_addr", &cfg.bg2d_layer_stride_addr},
    };
    for (const auto& [key, field] : hexes)
        if (has(bg, key)) *field = hex(bg, key, std::string("widescreen.bg2d.") + key);
    const std::pair<const char*, uint32_t*> counts[] = {
        {"ring_cols", &cfg.bg2d_ring_cols},
        {"layer_count", &cfg.bg2d_layer_count},
        {"layer_struct_stride", &cfg.bg2d_layer_struct_stride},
        {"packet_cap", &cfg.bg2d_packet_cap},
    };
    for (const auto& [key, field] : counts) {
        if (!has(bg, key)) continue;
        const int64_t v = i64(bg, key);
        // Zero and negative numbers must be refused before the cast to 32 bits, which would
        // otherwise wrap a negative count into a huge one.
        if (v < 1 || v > 0xFFFFFFFFll) fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
        *field = (uint32_t)v;
    }
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
    // fails. The test runs even when the key is absent, and a stored 0 passes it.
    if ((cfg.bg2d_ring_cols & (cfg.bg2d_ring_cols - 1)) != 0) fail("widescreen.bg2d.ring_cols must be a power of two");
    if (has(bg, "init_func")) cfg.bg2d_init_func = hex(bg, "init_func", "widescreen.bg2d.init_func");
}

} // namespace

void read_widescreen(const toml::value& doc, const std::string& path, GameConfig& cfg)
{
    // The whole table is optional: without it the record is left untouched.
    if (!has(doc, "widescreen")) return;
    const toml::value& ws = toml::find(doc, "widescreen");
    read_main_keys(ws, path, cfg);
    if (has(ws, "cull")) read_cull(toml::find(ws, "cull"), path, cfg);
    if (has(ws, "bg2d")) read_bg2d(toml::find(ws, "bg2d"), cfg);
    // Backdrop and dome hold nothing but address lists, so they are read in place, and each list
    // present replaces the one in the record.
    if (has(ws, "backdrop")) {
        const toml::value& bd = toml::find(ws, "backdrop");
        if (has(bd, "x_sites")) cfg.backdrop_x_sites = hex_list(bd, "x_sites", "widescreen.backdrop.x_sites");
        if (has(bd, "unsquash_funcs"))
            cfg.backdrop_unsquash_funcs = hex_list(bd, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs");
    }
    if (has(ws, "dome")) {
        const toml::value& dome = toml::find(ws, "dome");
        if (has(dome, "call_sites")) cfg.dome_call_sites = hex_list(dome, "call_sites", "widescreen.dome.call_sites");
    }
}

} // namespace QuarrinV4::game_tables
