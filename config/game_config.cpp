/*
 * Turns game.toml into one GameConfig, or throws. load_game_config parses the document once and
 * hands it to a series of readers, which fill their own parts of the shared record and check
 * values against each other as they go. The order matters: project_root must be set before the
 * readers resolve paths against it, read_identity sets an out_stem that read_recompiler may
 * replace, and read_recompiler proves that the [recompiler] table exists before read_code_lists
 * looks it up unguarded. The record is local until it is returned, so a throw never exposes a
 * half-filled one.
 */
#include "config/game_config.h"

#include "config/game_config_tables.h"
#include "config/host_path.h"
#include "config/ps1_exe.h"
#include "config/small_parsers.h"
#include "config/toml_values.h"

#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

namespace QuarrinV4 {

namespace fs = std::filesystem;
using namespace toml_values;

namespace {

constexpr uint32_t kDefaultStackBase = 0x801FFFF0;

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Layout values are settled one at a time: the key if written, else the executable's header, else
// a default or an error. Needs cfg.project_root, and a document that has [game] or [program];
// [game] wins when both are there.
void read_identity(const toml::value& doc, const std::string& path, GameConfig& cfg)
{
    const toml::value& game = has(doc, "game") ? toml::find(doc, "game") : toml::find(doc, "program");
    cfg.name = str(game, "name");
    if (has(game, "id")) cfg.id = str(game, "id");
    if (has(game, "region")) cfg.region = str(game, "region");
    if (has(game, "players")) cfg.players = i32(game, "players");

    std::string exe_written;
    if (has(game, "exe"))
        exe_written = str(game, "exe");
    else if (has(game, "rom"))
        exe_written = str(game, "rom");
    else
        fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", path));
    cfg.exe_path = host_resolve(cfg.project_root, exe_written);
    cfg.out_stem = derive_out_stem(file_name_part(exe_written));  // replaced by [recompiler] out_stem

    // Optionals keep a key written as 0 apart from a key that is absent; a written 0 is used and
    // does not fall back to the header.
    std::optional<uint32_t> load_address, entry_pc, text_size, stack_base;
    if (has(game, "load_address")) load_address = hex(game, "load_address", "game.load_address");
    if (has(game, "entry_pc")) entry_pc = hex(game, "entry_pc", "game.entry_pc");
    if (has(game, "text_size")) text_size = hex(game, "text_size", "game.text_size");
    if (has(game, "stack_base")) stack_base = hex(game, "stack_base", "game.stack_base");

    // The executable's header fills whatever layout key is missing.
    std::optional<Quarrin::PS1Executable> exe;
    // With all four keys written the executable is not opened here. If it is needed but yields no
    // header, the message is dropped and each value below decides for itself: load_address and
    // text_size fail, entry_pc and stack_base have defaults.
    if (!load_address || !entry_pc || !text_size || !stack_base) {
        std::string ignored;
        exe = Quarrin::PS1ExeParser::parse_file(cfg.exe_path.string(), ignored);
    }
    if (load_address)
        cfg.load_address = *load_address;
    else if (exe)
        cfg.load_address = exe->header.word(0x18);
    else
        fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");

    // Must follow the load_address step, whose result is the last resort here.
    if (entry_pc)
        cfg.entry_pc = *entry_pc;
    else if (exe)
        cfg.entry_pc = exe->header.word(0x10);
    else
        cfg.entry_pc = cfg.load_address;

    // The header's size is rounded up to a multiple of 0x1000: 0x12345 + 0xFFF = 0x13344, masked
    // to 0x13000, while 0x13000 stays as it is. A size given by the key is taken unrounded.
    if (text_size)
        cfg.text_size = *text_size;
    else if (exe)
        cfg.text_size = (exe->header.word(0x1C) + 0xFFFu) & 0xFFFFF000u;
    else
        fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");

    // A zero in the header means no stack address was given, so it falls through to
    // kDefaultStackBase.
    if (stack_base)
        cfg.stack_base = *stack_base;
    else if (exe && exe->header.word(0x30) != 0)
        cfg.stack_base = exe->header.word(0x30);
    else
        cfg.stack_base = kDefaultStackBase;

    // The presence of "discs" decides, even if its list is empty; "disc" is then ignored.
    if (has(game, "discs")) {
        for (const std::string& d : str_list(game, "discs")) cfg.discs.push_back(host_resolve(cfg.project_root, d));
    } else if (has(game, "disc")) {
        cfg.discs.push_back(host_resolve(cfg.project_root, str(game, "disc")));
    }
    if (has(game, "disc_serials")) cfg.disc_serials = str_list(game, "disc_serials");
    if (has(game, "disc_crc")) {
        // Zero is a possible CRC, so a separate flag records that one was given.
        cfg.disc_crc = hex(game, "disc_crc", "game.disc_crc");
        cfg.has_disc_crc = true;
    }
    if (has(game, "disc_sha1")) cfg.disc_sha1 = lowercase(str(game, "disc_sha1"));
}

// The whole table is optional. Viewport settings depend on one another, so local_viewport is read
// first and the later checks look at the stored fields, where an empty string means unset.
void read_netplay(const toml::value& doc, GameConfig& cfg)
{
    if (!has(doc, "netplay")) return;
    const toml::value& np = toml::find(doc, "netplay");
    if (has(np, "content_negotiation")) cfg.content_negotiation = boolean(np, "content_negotiation");
    if (has(np, "require_cue")) cfg.require_cue = boolean(np, "require_cue");
    if (has(np, "required_tracks")) cfg.required_tracks = i32(np, "required_tracks");
    if (has(np, "required_leadout_lba")) {
        cfg.required_leadout_lba = (uint32_t)i64(np, "required_leadout_lba");
        cfg.has_required_leadout_lba = true;
    }
    if (has(np, "required_disc_fp")) cfg.required_disc_fp = lowercase(str(np, "required_disc_fp"));
    if (has(np, "required_disc_fps"))
        for (const std::string& fp : str_list(np, "required_disc_fps")) cfg.required_disc_fps.push_back(lowercase(fp));

    if (has(np, "local_viewport")) {
        cfg.local_viewport = lowercase(str(np, "local_viewport"));
        // An empty string is accepted and counts the same as leaving the key out.
        if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
            fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", cfg.local_viewport));
    }
    if (has(np, "local_viewport_aspect")) {
        cfg.local_viewport_aspect = lowercase(str(np, "local_viewport_aspect"));
        const std::string& a = cfg.local_viewport_aspect;
        if (!a.empty()) {
            if (a != "16:9" && a != "21:9" && a != "fixed" && a != "adaptive")
                fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or "
                                 "\"adaptive\", got '{}'",
                                 a));
            if (cfg.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
        }
    }
    if (has(np, "local_viewport_width_sites"))
        cfg.local_viewport_width_sites =
            hex_list(np, "local_viewport_width_sites", "netplay.local_viewport_width_sites");
    const bool has_renderer = has(np, "local_viewport_renderer");
    if (has_renderer) {
        cfg.local_viewport_renderer = lowercase(str(np, "local_viewport_renderer"));
        // Unlike the two settings above, an empty string is refused here once the key is written.
        if (cfg.local_viewport_renderer != "native_wide" && cfg.local_viewport_renderer != "projection")
            fail(fmt::format("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'",
                             cfg.local_viewport_renderer));
        if (cfg.local_viewport.empty()) fail("[netplay] local_viewport_renderer requires local_viewport");
    }
    const auto& sites = cfg.local_viewport_width_sites;
    // An empty list skips these checks and needs no renderer. Otherwise the renderer must already
    // have been read, as the first check compares its stored value.
    if (!sites.empty()) {
        if (cfg.local_viewport_renderer != "projection")
            fail("[netplay] local_viewport_width_sites requires projection renderer");
        if (sites.size() > 16) fail("[netplay] local_viewport_width_sites supports at most 16 sites");
        std::set<uint32_t> seen;
        for (uint32_t s : sites) {
            // The low two bits must be clear for a word address, and the physical address must lie
            // below 8 MiB. Duplicates are compared by physical address too, so two aliases of one
            // location cannot both be listed.
            if ((s & 3) != 0 || physical(s) >= 0x800000)
                fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
            if (!seen.insert(physical(s)).second) fail("[netplay] duplicate local_viewport_width_sites address");
        }
    }
    const bool has_state_addr = has(np, "local_viewport_state_addr");
    const bool has_state_values = has(np, "local_viewport_state_values");
    // The two flags differ exactly when one key is written without the other.
    if (has_state_addr != has_state_values)
        fail("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
    if (has_state_addr) {
        if (cfg.local_viewport.empty()) fail("[netplay] local_viewport_state_addr requires local_viewport");
        cfg.local_viewport_state_addr =
            hex(np, "local_viewport_state_addr", "netplay.local_viewport_state_addr");
        cfg.local_viewport_state_values =
            hex_list(np, "local_viewport_state_values", "netplay.local_viewport_state_values");
        // The pair check above looks at the keys alone, so a list written as [] reaches this point
        // and has to be refused separately.
        if (cfg.local_viewport_state_values.empty())
            fail("[netplay] local_viewport_state_values must not be empty");
    }
}

// The table and its "seeds" key are required, the rest is optional. Patches come last because the
// function returns early when there are none; a setting read after that point would be skipped for
// games without patches.
void read_recompiler(const toml::value& doc, const std::string& path, GameConfig& cfg)
{
    if (!has(doc, "recompiler")) fail(fmt::format("{}: missing [recompiler] block", path));
    const toml::value& rec = toml::find(doc, "recompiler");
    if (!has(rec, "seeds")) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path));
    cfg.seeds = host_resolve(cfg.project_root, str(rec, "seeds"));
    if (has(rec, "bios_thunks")) cfg.bios_thunks = host_resolve(cfg.project_root, str(rec, "bios_thunks"));
    if (has(rec, "bios_config")) cfg.bios_config = host_resolve(cfg.project_root, str(rec, "bios_config"));
    // The default goes through host_resolve like a written value, so "generated" is also resolved
    // against the project root.
    cfg.out_dir = host_resolve(cfg.project_root, has(rec, "out_dir") ? str(rec, "out_dir") : "generated");
    if (has(rec, "strict")) cfg.strict = boolean(rec, "strict");
    if (has(rec, "discovery")) {
        cfg.discovery = str(rec, "discovery");
        if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
            fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path));
    }
    // Replaces the stem that read_identity derived from the executable's file name; without the
    // key that one stands.
    if (has(rec, "out_stem")) cfg.out_stem = str(rec, "out_stem");

    if (!has(rec, "patch")) return;
    std::set<std::string> ids;
    // Holds physical addresses, so patches at 0x80010000 and 0xA0010000 collide although the
    // numbers differ.
    std::set<uint32_t> addresses;
    for (const toml::value& entry : toml::find<toml::array>(rec, "patch")) {
        RecompilerPatch p;
        p.id = str(entry, "id");
        p.address = hex(entry, "address", "recompiler.patch.address");
        p.expected = hex(entry, "expected", "recompiler.patch.expected");
        p.replacement = hex(entry, "replacement", "recompiler.patch.replacement");
        if (has(entry, "note")) p.note = str(entry, "note");
        if (p.id.empty()) fail("recompiler.patch.id must not be empty");
        // MIPS instructions are four bytes long, so 0x80010002, with remainder 2, cannot be the
        // start of one.
        if (p.address % 4 != 0)
            fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path, p.id,
                             p.address));
        if (!ids.insert(p.id).second) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path, p.id));
        if (!addresses.insert(physical(p.address)).second)
            fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are "
                             "one site)",
                             path, physical(p.address)));
        // The move comes last because the checks above still use p.id in their messages.
        cfg.patches.push_back(std::move(p));
    }
}

// Must run after read_recompiler, which has already thrown if [recompiler] is absent; the lookup
// of that table below relies on it.
void read_code_lists(const toml::value& doc, GameConfig& cfg)
{
    if (has(doc, "video")) {
        const toml::value& video = toml::find(doc, "video");
        if (has(video, "offer_vulkan")) cfg.offer_vulkan = boolean(video, "offer_vulkan");
    }
    if (has(doc, "data_shards")) {
        const toml::value& shards = toml::find(doc, "data_shards");
        if (has(shards, "funcs")) cfg.data_shard_funcs = hex_list(shards, "funcs", "data_shards.funcs");
    }
    const toml::value& rec = toml::find(doc, "recompiler");
    if (has(rec, "mod_instruction_sites")) {
        cfg.mod_instruction_sites = hex_list(rec, "mod_instruction_sites", "recompiler.mod_instruction_sites");
        // The mask demands clear bits 0-1 (word alignment) and 23-28 (an offset below 8 MiB). It
        // leaves the top three bits open, so the first test bounds them. 0x80012340 passes;
        // 0x80012342 fails on bit 1, 0x80812340 on bit 23, and 0xC0012340 on the upper bound.
        for (uint32_t s : cfg.mod_instruction_sites)
            if (s > 0xBFFFFFFFu || (s & 0x1F800003u) != 0) fail("mod instruction site must be aligned main RAM");
    }
    if (has(rec, "mod_function_entry_funcs"))
        cfg.mod_function_entry_funcs =
            hex_list(rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    if (has(rec, "hot_funcs")) cfg.hot_funcs = hex_list(rec, "hot_funcs", "recompiler.hot_funcs");
    if (has(rec, "load_charge_batch")) cfg.load_charge_batch = boolean(rec, "load_charge_batch");
    if (has(rec, "load_charge_batch_funcs"))
        cfg.load_charge_batch_funcs =
            hex_list(rec, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    // Has to follow both list reads. With batching on and no list of its own, the hot functions
    // are used; with batching off, a written list is kept but an empty one is not filled.
    if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;
}

// The five addresses form one unit: all or none. With none present the function returns, so the
// event_horizon keys are not read either.
void read_load_accel(const toml::value& doc, const std::string& path, GameConfig& cfg)
{
    if (!has(doc, "load_accel")) return;
    const toml::value& accel = toml::find(doc, "load_accel");
    if (!has(accel, "vsync_query")) return;
    const toml::value& vq = toml::find(accel, "vsync_query");
    static const char* const kAddrKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                            "timer1_cache_addr"};
    int present = 0;
    // Counts the keys that are written, whatever their values. One to four is an error, as a
    // partial set would leave the other addresses at 0.
    for (const char* k : kAddrKeys) present += has(vq, k) ? 1 : 0;
    if (present == 0) return;
    if (present != 5)
        fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                         "timer1_cache_addr must be set together",
                         path));
    // Paired with kAddrKeys by index: both arrays must keep the same order and length, or an
    // address would land in the wrong field without an error. A new key also changes the two
    // literal 5s.
    uint32_t* const fields[] = {&cfg.vsync_query_func, &cfg.vsync_query_counter_addr,
                                &cfg.vsync_query_gpustat_ptr_addr, &cfg.vsync_query_timer1_ptr_addr,
                                &cfg.vsync_query_timer1_cache_addr};
    for (int i = 0; i < 5; ++i)
        *fields[i] = hex(vq, kAddrKeys[i], std::string("load_accel.vsync_query.") + kAddrKeys[i]);
    if (has(vq, "event_horizon_sites"))
        cfg.event_horizon_sites = hex_list(vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
    if (has(vq, "event_horizon_extra_sites"))
        cfg.event_horizon_extra_sites =
            hex_list(vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
    if (has(vq, "event_horizon_any")) cfg.event_horizon_any = boolean(vq, "event_horizon_any");
}

// Entries are checked fully before they are stored, so the conversions at the end cannot lose
// bits.
void read_draw_distance(const toml::value& doc, const std::string& path, GameConfig& cfg)
{
    if (!has(doc, "draw_distance")) return;
    const toml::value& dd = toml::find(doc, "draw_distance");
    if (!has(dd, "clamp")) return;
    std::set<uint32_t> seen;
    for (const toml::value& entry : toml::find<toml::array>(dd, "clamp")) {
        const uint32_t address = hex(entry, "address", "draw_distance.clamp.address");
        const uint32_t expected = hex(entry, "expected", "draw_distance.clamp.expected");
        // Read as 64-bit values so that the range checks see the number as written. Narrowed
        // first, a max of 4294967295 would turn into -1 and pass.
        const int64_t reg = i64(entry, "reg");
        const int64_t max = i64(entry, "max");
        if (address % 4 != 0)
            fail(fmt::format("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", path, address));
        // The mask drops the segment bits, so 0x80012344 and 0xA0012344 both become 0x00012344 and
        // count as one site.
        if (!seen.insert(address & 0x1FFFFFFCu).second)
            fail(fmt::format("{}: duplicate draw-distance clamp address 0x{:08X}", path, address & 0x1FFFFFFCu));
        // Register 0 is excluded because it always reads as zero on MIPS. This check must precede
        // the unsigned cast below, which would turn a negative number into a large one.
        if (reg < 1 || reg > 31)
            fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", path, address));
        if (max < INT32_MIN || max > INT32_MAX)
            fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", path, address));
        if (!draw_distance_clamp_reads(expected, (unsigned)reg))
            fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction "
                             "that reads reg {}",
                             path, address, expected, reg));
        cfg.draw_distance_clamp_sites.push_back({address, expected, (uint32_t)reg, (int32_t)max});
    }
}

} // namespace

GameConfig load_game_config(const fs::path& given)
{
    GameConfig cfg;
    // Made absolute first, so that error messages show the full path and the project root is
    // looked up from it, not from a relative name.
    cfg.config_path = host_path_is_absolute(given) ? given : fs::absolute(given);
    const std::string path = cfg.config_path.string();
    // Catches a missing file alone, to give it a clear message; other trouble with the path is
    // left to the parser.
    if (fs::status(cfg.config_path).type() == fs::file_type::not_found)
        fail(fmt::format("game config not found: {}", path));
    cfg.project_root = find_project_root(cfg.config_path);

    const toml::value doc = parse_file(path);
    // read_identity falls back to [program] without looking, so the presence of one of the two
    // tables has to be established here.
    if (!has(doc, "game") && !has(doc, "program")) fail(fmt::format("{}: missing [game] (or [program]) block", path));

    read_identity(doc, path, cfg);
    read_netplay(doc, cfg);
    read_recompiler(doc, path, cfg);
    read_code_lists(doc, cfg);
    read_load_accel(doc, path, cfg);
    game_tables::read_widescreen(doc, path, cfg);
    cfg.runtime = parse_runtime_block(doc, cfg.project_root);
    read_draw_distance(doc, path, cfg);
    return cfg;
}

} // namespace QuarrinV4
