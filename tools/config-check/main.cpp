// config-check FILE: reads a game.toml and prints the record the runtime
// would use, one "key = value" line per field, or the reader's error and
// status 1. Addresses and instruction words print as 0x%08X; the last line
// is the code-generation hash.
#include "config/codegen_hash.h"
#include "config/game_config.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

using namespace QuarrinV4;

namespace {

// Always eight upper-case digits, so 26 prints as 0x0000001A and a zero address as 0x00000000
// rather than as an empty value. The argument is taken as 32 unsigned bits.
std::string hex(uint32_t v) { return fmt::format("0x{:08X}", v); }

// The separator goes in front of each element except the first, so no comma trails and an empty
// list prints as []. Two words 0x80010000 and 0x80010020 give [0x80010000, 0x80010020]. The +
// joins text because hex returns a std::string; the parenthesised choice alone is only a const
// char pointer.
std::string hexes(const std::vector<uint32_t>& v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + hex(v[i]);
    return out + "]";
}

// Adds the surrounding quotes and nothing else: a quote, backslash or line break inside s comes
// out unchanged. An empty string shows as two quotes, which keeps it apart from the bare word none
// that print uses for absent values.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Builds the list the way hexes does, but each element is quoted, so a comma inside an element can
// be told from the comma between two elements.
std::string strings(const std::vector<std::string>& v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i]);
    return out + "]";
}

// Goes through path::string(), so the separators are those of the path's native form, not a
// normalised one.
std::string paths(const std::vector<std::filesystem::path>& v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i].string());
    return out + "]";
}

// Flags have to pass through here before they reach line: a bare bool would convert to int64_t,
// pick the numeric overload and print 1 or 0.
const char* yes(bool b) { return b ? "true" : "false"; }

// The argument's type picks the format. Text and already formatted values come to the two string
// overloads, while a plain integer goes to the int64_t one and prints in decimal; an address
// therefore needs hex around it, or it would show as a decimal number.
void line(const char* key, const std::string& value) { std::printf("%s = %s\n", key, value.c_str()); }
void line(const char* key, const char* value) { std::printf("%s = %s\n", key, value); }
// The cast makes the argument match %lld on platforms where int64_t is long rather than long long.
void line(const char* key, int64_t value) { std::printf("%s = %lld\n", key, (long long)value); }

// Nothing walks the record automatically, so a field added to GameConfig stays invisible until it
// gets a line here. Scalars and plain lists print even when zero or empty. Lists of structs are
// different: they give one line per entry under a repeated key, and an empty one leaves no line at
// all.
void print(const GameConfig& c)
{
    line("config_path", quoted(c.config_path.string()));
    line("project_root", quoted(c.project_root.string()));
    line("name", quoted(c.name));
    line("id", quoted(c.id));
    line("region", quoted(c.region));
    line("players", c.players);
    line("exe_path", quoted(c.exe_path.string()));
    line("load_address", hex(c.load_address));
    line("entry_pc", hex(c.entry_pc));
    line("text_size", hex(c.text_size));
    line("stack_base", hex(c.stack_base));
    line("discs", paths(c.discs));
    line("disc_serials", strings(c.disc_serials));
    // Presence comes from the flag and not from the value, because 0 is itself a possible CRC.
    line("disc_crc", c.has_disc_crc ? hex(c.disc_crc) : "none");
    line("disc_sha1", quoted(c.disc_sha1));

    line("require_cue", yes(c.require_cue));
    line("required_tracks", c.required_tracks);
    // std::to_string gives the first arm a string type, which the literal in the other arm can
    // convert to; a bare number there would not compile. The value stays decimal, as sector
    // numbers do elsewhere in the tools.
    line("required_leadout_lba", c.has_required_leadout_lba ? std::to_string(c.required_leadout_lba) : "none");
    line("required_disc_fp", quoted(c.required_disc_fp));
    line("required_disc_fps", strings(c.required_disc_fps));
    line("local_viewport", quoted(c.local_viewport));
    line("local_viewport_aspect", quoted(c.local_viewport_aspect));
    line("local_viewport_renderer", quoted(c.local_viewport_renderer));
    line("local_viewport_width_sites", hexes(c.local_viewport_width_sites));
    line("local_viewport_state_addr", hex(c.local_viewport_state_addr));
    line("local_viewport_state_values", hexes(c.local_viewport_state_values));
    line("content_negotiation", yes(c.content_negotiation));

    line("seeds", quoted(c.seeds.string()));
    line("bios_thunks", quoted(c.bios_thunks.string()));
    line("bios_config", quoted(c.bios_config.string()));
    line("out_dir", quoted(c.out_dir.string()));
    line("strict", yes(c.strict));
    line("discovery", quoted(c.discovery));
    line("out_stem", quoted(c.out_stem));
    // Each patch becomes one line with its fields separated by spaces. The id and the note are
    // quoted because they are free text and may hold spaces themselves.
    for (const RecompilerPatch& p : c.patches)
        line("patch", fmt::format("{} {} {} {} {}", quoted(p.id), hex(p.address), hex(p.expected),
                                  hex(p.replacement), quoted(p.note)));

    line("sprite_tag_funcs", hexes(c.sprite_tag_funcs));
    line("sprite_anchor_addr", hex(c.sprite_anchor_addr));
    line("hud_sprt_squash", yes(c.hud_sprt_squash));
    line("auto_ui_squash", yes(c.auto_ui_squash));
    line("auto_ui_in_place", yes(c.auto_ui_in_place));
    line("data_shard_funcs", hexes(c.data_shard_funcs));
    line("mod_function_entry_funcs", hexes(c.mod_function_entry_funcs));
    line("mod_instruction_sites", hexes(c.mod_instruction_sites));
    line("hot_funcs", hexes(c.hot_funcs));
    line("load_charge_batch", yes(c.load_charge_batch));
    line("load_charge_batch_funcs", hexes(c.load_charge_batch_funcs));

    line("vsync_query_func", hex(c.vsync_query_func));
    line("vsync_query_counter_addr", hex(c.vsync_query_counter_addr));
    line("vsync_query_gpustat_ptr_addr", hex(c.vsync_query_gpustat_ptr_addr));
    line("vsync_query_timer1_ptr_addr", hex(c.vsync_query_timer1_ptr_addr));
    line("vsync_query_timer1_cache_addr", hex(c.vsync_query_timer1_cache_addr));
    line("event_horizon_sites", hexes(c.event_horizon_sites));
    line("event_horizon_extra_sites", hexes(c.event_horizon_extra_sites));
    line("event_horizon_any", yes(c.event_horizon_any));

    line("cull_bias_sites", hexes(c.cull_bias_sites));
    line("cull_bias_lower_sites", hexes(c.cull_bias_lower_sites));
    line("cull_range_sites", hexes(c.cull_range_sites));
    line("cull_a1_sites", hexes(c.cull_a1_sites));
    line("cull_screen_x_sites", hexes(c.cull_screen_x_sites));
    line("cull_slti_sites", hexes(c.cull_slti_sites));
    line("cull_slti_lower_sites", hexes(c.cull_slti_lower_sites));
    line("cull_bltz_sites", hexes(c.cull_bltz_sites));
    line("cull_negsub_sites", hexes(c.cull_negsub_sites));
    line("cull_vxrange_sites", hexes(c.cull_vxrange_sites));
    line("cull_depth_sites", hexes(c.cull_depth_sites));
    line("cull_plane_nx_sites", hexes(c.cull_plane_nx_sites));
    line("cull_xclip_load_sites", hexes(c.cull_xclip_load_sites));
    line("cull_nclip_keep_sites", hexes(c.cull_nclip_keep_sites));
    line("cull_nclip_exact_sites", hexes(c.cull_nclip_exact_sites));
    line("cull_branch_keep_sites", hexes(c.cull_branch_keep_sites));
    // From here the struct lists use a singular key, cull_keep for cull_keep_sites, since each
    // line describes one site. Searching the output for the field's full name will not find them.
    for (const auto& s : c.cull_keep_sites)
        line("cull_keep", fmt::format("{} {} {}", hex(s.address), hex(s.expected), s.result));
    // The operand selector prints as a register field name of the MIPS instruction: non-zero gives
    // rt, zero gives rs.
    for (const auto& s : c.cull_scale_sites)
        line("cull_scale", fmt::format("{} {} {} {}", hex(s.address), hex(s.expected), s.operand ? "rt" : "rs",
                                       s.half_extent));
    for (const auto& s : c.cull_angle_sites) line("cull_angle", fmt::format("{} {}", hex(s.address), hex(s.expected)));
    // The values carry no labels, so their order is the format: address, expected, cosine
    // threshold, then the object, x, z and y registers, then the queue guard. Note that z comes
    // before y, here and in the aspect_cone line below.
    for (const auto& s : c.aspect_cone_sites)
        line("aspect_cone_site", fmt::format("{} {} {} {} {} {} {} {}", hex(s.address), hex(s.expected),
                                             s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg,
                                             yes(s.queue_guard)));
    // Unlike the site lists, this is a single struct, so its line is printed even when no site
    // uses it.
    const WidescreenAspectConeConfig& a = c.aspect_cone;
    // Eight single values come first, then three bracketed groups of three: count addresses,
    // capacities and type masks. Position n in every group is array index n, so the groups can be
    // read side by side. Placeholders and arguments are matched purely by order, 17 of each, and
    // both must change together if the number of queues does.
    line("aspect_cone", fmt::format("{} {} {} {} {} {} {} {} [{}, {}, {}] [{}, {}, {}] [{}, {}, {}]",
                                    hex(a.forward_addr), a.object_type_offset, a.object_reg, a.x_reg, a.z_reg,
                                    a.y_reg, a.hysteresis_pixels, a.queue_reserve, hex(a.queue_count_addrs[0]),
                                    hex(a.queue_count_addrs[1]), hex(a.queue_count_addrs[2]), a.queue_capacities[0],
                                    a.queue_capacities[1], a.queue_capacities[2], hex(a.queue_type_masks[0]),
                                    hex(a.queue_type_masks[1]), hex(a.queue_type_masks[2])));
    line("cull_guard_pixels", c.cull_guard_pixels);
    line("cull_activation_guard_pixels", c.cull_activation_guard_pixels);
    line("cull_screen_w_imms", hexes(c.cull_screen_w_imms));
    line("cull_screen_h_imms", hexes(c.cull_screen_h_imms));
    line("backdrop_x_sites", hexes(c.backdrop_x_sites));
    line("backdrop_unsquash_funcs", hexes(c.backdrop_unsquash_funcs));
    line("dome_call_sites", hexes(c.dome_call_sites));
    line("cull_auto_screen_x", yes(c.cull_auto_screen_x));
    line("cull_auto_backdrop", yes(c.cull_auto_backdrop));

    line("full_2d", yes(c.full_2d));
    line("gte_game_mode", yes(c.gte_game_mode));
    line("precise_nclip", yes(c.precise_nclip));
    line("gameplay_state_addr", hex(c.gameplay_state_addr));
    line("gameplay_state_values", hexes(c.gameplay_state_values));
    line("native_wide", yes(c.native_wide));
    line("nw_hud_corners", yes(c.nw_hud_corners));
    line("nw_left_hud_packet_lo", hex(c.nw_left_hud_packet_lo));
    line("nw_left_hud_packet_hi", hex(c.nw_left_hud_packet_hi));
    line("nw_backdrop", yes(c.nw_backdrop));
    line("clear_reveal", yes(c.clear_reveal));
    line("nw_flat_backdrop", yes(c.nw_flat_backdrop));
    line("nw_phase_backdrop", yes(c.nw_phase_backdrop));
    line("nw_textured_edges", yes(c.nw_textured_edges));
    line("nw_textured_edge_scale", c.nw_textured_edge_scale);
    line("nw_full_mirror", yes(c.nw_full_mirror));
    for (const auto& s : c.signed_x_bound_sites)
        line("signed_x_bound", fmt::format("{} {}", hex(s.address), hex(s.expected)));
    line("offer", yes(c.offer));
    line("offer_vulkan", yes(c.offer_vulkan));
    line("adaptive_view", yes(c.adaptive_view));
    line("offer_ultrawide", yes(c.offer_ultrawide));

    line("bg2d_count_site", hex(c.bg2d_count_site));
    line("bg2d_startcol_site", hex(c.bg2d_startcol_site));
    line("bg2d_startx_site", hex(c.bg2d_startx_site));
    line("bg2d_stream_left_site", hex(c.bg2d_stream_left_site));
    line("bg2d_stream_right_site", hex(c.bg2d_stream_right_site));
    line("bg2d_bufbase_site", hex(c.bg2d_bufbase_site));
    line("bg2d_cap_site", hex(c.bg2d_cap_site));
    line("bg2d_layer_base", hex(c.bg2d_layer_base));
    line("bg2d_ring_base", hex(c.bg2d_ring_base));
    line("bg2d_map_size_addr", hex(c.bg2d_map_size_addr));
    line("bg2d_layer_stride_addr", hex(c.bg2d_layer_stride_addr));
    // The columns, counts, strides and caps among the bg2d fields print in decimal, while sites
    // and addresses go through hex.
    line("bg2d_ring_cols", c.bg2d_ring_cols);
    line("bg2d_layer_count", c.bg2d_layer_count);
    line("bg2d_layer_struct_stride", c.bg2d_layer_struct_stride);
    line("bg2d_init_func", hex(c.bg2d_init_func));
    line("bg2d_packet_cap", c.bg2d_packet_cap);

    line("cull_bgez_sites", hexes(c.cull_bgez_sites));
    line("cull_clip_edge_x_load_sites", hexes(c.cull_clip_edge_x_load_sites));
    line("cull_clip_edge_width", c.cull_clip_edge_width);
    for (const auto& s : c.masked_reject_sites)
        line("masked_reject", fmt::format("{} {} {}", hex(s.address), hex(s.expected), hex(s.reject_mask)));
    for (const auto& s : c.draw_distance_clamp_sites)
        line("draw_distance_clamp", fmt::format("{} {} {} {}", hex(s.address), hex(s.expected), s.reg, s.max));
    // Computed from the record at this point rather than read from a field of it, so it reflects
    // the same values that the lines above show.
    line("codegen_hash", hex(overlay_codegen_config_hash(c)));
}

} // namespace

// Exit status 2 means wrong usage and 1 means the file could not be turned into a record, so a
// script can tell the two apart.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: config-check FILE\n");
        return 2;
    }
    // load_game_config has to return a complete record before print starts, so a file that the
    // reader rejects produces no partial list of fields. Only exceptions derived from
    // std::exception are turned into a message and status 1.
    try {
        print(load_game_config(argv[1]));
    } catch (const std::exception& e) {
        // The message goes to stderr, which keeps it out of a redirected list of fields.
        std::fprintf(stderr, "config-check: %s\n", e.what());
        return 1;
    }
    return 0;
}
