/*
 * Reduces the settings in a GameConfig that are listed here to one 32-bit value, by feeding a
 * fixed sequence of labels, counts and words to a ConfigHash. Lists are sorted on copies first, so
 * reordering entries in the configuration mostly leaves the result alone. The label texts and the
 * order of the calls are themselves part of the hash: renaming, moving or adding one changes the
 * value for existing configurations. Lists guarded by an empty() test add nothing when empty,
 * whereas the others still add their label and a zero count.
 */
#include "config/codegen_hash.h"

#include <algorithm>
#include <array>

namespace QuarrinV4 {

namespace {

// Drops the top three address bits, so 0x80012340 and 0xA0012340 both hash as 0x00012340.
constexpr uint32_t seg(uint32_t addr) { return addr & 0x1FFFFFFFu; }

// Label, count, then each record's fields in key order. `fields` turns a
// record into the words it contributes; the sort key is the leading `key_len` of them.
template <typename T, size_t N, typename Fields>
void records(ConfigHash& h, const char* label, const std::vector<T>& list, size_t key_len, Fields fields)
{
    std::vector<std::array<uint32_t, N>> rows;
    rows.reserve(list.size());
    for (const T& r : list) rows.push_back(fields(r));
    // Rows that tie on the first key_len words keep their configuration order, so for them that
    // order does affect the hash. key_len must not exceed N. Unlike words(), duplicates are kept.
    std::stable_sort(rows.begin(), rows.end(), [key_len](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.begin() + key_len, b.begin(), b.begin() + key_len);
    });
    h.label(label);
    h.count(rows.size());
    for (const auto& row : rows)
        for (uint32_t w : row) h.word(w);
}

// An explicit width wins, then the first listed screen width, then 0x140 (320). "First" means
// configuration order, so {0x200, 0x140} gives 0x200 although words() hashes that list sorted.
uint32_t effective_clip_edge_width(const GameConfig& c)
{
    if (c.cull_clip_edge_width != 0) return c.cull_clip_edge_width;
    if (!c.cull_screen_w_imms.empty()) return c.cull_screen_w_imms.front();
    return 0x140;
}

} // namespace

void ConfigHash::label(const char* text)
{
    for (const char* p = text; *p; ++p) byte((uint8_t)*p);
    // The terminator marks where a label ends, so its text cannot run into the bytes that follow.
    byte(0);
}

void ConfigHash::word(uint32_t v)
{
    // Low byte first whatever the host's byte order: 0x11223344 feeds 44, 33, 22, 11.
    for (int i = 0; i < 4; ++i) byte((uint8_t)(v >> (8 * i)));
}

// Treats the list as a set: {8, 4, 8} feeds a count of 2, then 4 and 8. The list is passed by
// value, so the caller's copy keeps its order.
void ConfigHash::words(const char* label_text, std::vector<uint32_t> list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    label(label_text);
    count(list.size());
    for (uint32_t w : list) word(w);
}

uint32_t overlay_codegen_config_hash(const GameConfig& c)
{
    ConfigHash h;
    h.words("sprite_tag_funcs", c.sprite_tag_funcs);
    h.words("mod_function_entry_funcs", c.mod_function_entry_funcs);
    if (!c.masked_reject_sites.empty())
        records<WidescreenMaskedRejectSite, 3>(h, "cull_masked_reject", c.masked_reject_sites, 1, [](const auto& s) {
            return std::array<uint32_t, 3>{seg(s.address), s.expected, s.reject_mask};
        });
    // Guarded like the other optional lists: dropping the test would add a label and a zero count,
    // changing the hash of configurations that do not use it.
    if (!c.mod_instruction_sites.empty()) h.words("mod_instruction_sites", c.mod_instruction_sites);
    h.words("cull_bias", c.cull_bias_sites);
    if (!c.cull_bias_lower_sites.empty()) h.words("cull_bias_lower", c.cull_bias_lower_sites);
    h.words("cull_range", c.cull_range_sites);
    h.words("cull_a1", c.cull_a1_sites);
    h.words("cull_screen_x", c.cull_screen_x_sites);
    h.words("cull_slti", c.cull_slti_sites);
    h.words("cull_slti_lower", c.cull_slti_lower_sites);
    h.words("cull_bltz", c.cull_bltz_sites);
    h.words("cull_negsub", c.cull_negsub_sites);
    h.words("cull_vxrange", c.cull_vxrange_sites);
    h.words("cull_depth", c.cull_depth_sites);
    h.words("cull_plane_nx", c.cull_plane_nx_sites);
    h.words("cull_xclip_load", c.cull_xclip_load_sites);
    h.words("cull_nclip_keep", c.cull_nclip_keep_sites);
    h.words("cull_nclip_exact", c.cull_nclip_exact_sites);
    h.words("cull_branch_keep", c.cull_branch_keep_sites);
    h.words("cull_w_imms", c.cull_screen_w_imms);
    h.words("cull_h_imms", c.cull_screen_h_imms);
    h.words("backdrop_x", c.backdrop_x_sites);
    h.words("backdrop_unsquash", c.backdrop_unsquash_funcs);
    if (!c.cull_bgez_sites.empty()) h.words("cull_bgez", c.cull_bgez_sites);
    if (!c.cull_clip_edge_x_load_sites.empty()) {
        h.words("cull_clip_edge_x_load", c.cull_clip_edge_x_load_sites);
        // The width counts just when there are load sites, so changing cull_clip_edge_width
        // without any leaves the hash alone.
        h.word(effective_clip_edge_width(c));
    }
    if (!c.local_viewport_width_sites.empty()) h.words("local_viewport_width", c.local_viewport_width_sites);

    h.label("flags");
    h.flag(c.cull_auto_screen_x);
    h.flag(c.cull_auto_backdrop);
    h.word(c.bg2d_init_func);
    // Signed values are hashed as their 32-bit two's complement pattern, so -1 becomes 0xFFFFFFFF.
    h.word((uint32_t)c.cull_guard_pixels);
    h.word((uint32_t)c.cull_activation_guard_pixels);

    records<WidescreenSignedBoundSite, 2>(h, "signed_x_bounds", c.signed_x_bound_sites, 2, [](const auto& s) {
        return std::array<uint32_t, 2>{s.address, s.expected};
    });
    records<WidescreenCullKeepSite, 3>(h, "cull_keep", c.cull_keep_sites, 3, [](const auto& s) {
        return std::array<uint32_t, 3>{s.address, s.expected, (uint32_t)s.result};
    });
    // Sorted by address alone; two entries for one address keep their configuration order.
    if (!c.cull_scale_sites.empty())
        records<WidescreenCullScaleSite, 4>(h, "cull_scale", c.cull_scale_sites, 1, [](const auto& s) {
            return std::array<uint32_t, 4>{s.address, s.expected, s.operand, (uint32_t)s.half_extent};
        });
    records<WidescreenAngleSite, 2>(h, "cull_angle", c.cull_angle_sites, 2, [](const auto& s) {
        return std::array<uint32_t, 2>{s.address, s.expected};
    });
    records<WidescreenAspectConeSite, 8>(h, "aspect_cone", c.aspect_cone_sites, 2, [](const auto& s) {
        return std::array<uint32_t, 8>{s.address,          s.expected,         (uint32_t)s.cosine_threshold,
                                       (uint32_t)s.object_reg, (uint32_t)s.x_reg, (uint32_t)s.z_reg,
                                       (uint32_t)s.y_reg,  s.queue_guard ? 1u : 0u};
    });

    const WidescreenAspectConeConfig& a = c.aspect_cone;
    // These words carry no label of their own, so position is what tells them apart and the order
    // must stay fixed.
    for (uint32_t w : {a.forward_addr, (uint32_t)a.object_type_offset, (uint32_t)a.object_reg, (uint32_t)a.x_reg,
                       (uint32_t)a.z_reg, (uint32_t)a.y_reg, (uint32_t)a.hysteresis_pixels, (uint32_t)a.queue_reserve})
        h.word(w);
    for (uint32_t w : a.queue_count_addrs) h.word(w);
    for (int32_t w : a.queue_capacities) h.word((uint32_t)w);
    for (uint32_t w : a.queue_type_masks) h.word(w);

    // The segment bits are removed before sorting, so a patch hashes the same through either
    // address alias.
    records<RecompilerPatch, 3>(h, "instruction_patches", c.patches, 3, [](const auto& p) {
        return std::array<uint32_t, 3>{seg(p.address), p.expected, p.replacement};
    });

    h.label("load_charge_batch");
    h.flag(c.load_charge_batch);
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    // Sorted but not made unique, unlike words(): a function listed twice is counted twice and
    // changes the hash.
    std::sort(batch.begin(), batch.end());
    h.count(batch.size());
    for (uint32_t w : batch) h.word(w);
    return h.value();
}

} // namespace QuarrinV4
