/*
 * Loads a BIOS profile from a TOML file into a BiosProfile. load_bios_config fixes the absolute
 * path and project root, parses the file, reads the program, image and recompiler blocks in turn,
 * and hands the recompiler block to read_recompiler_tables, which passes any address model on to
 * read_address_model. Broken rules end in fail, which throws, so a caller does not receive a
 * half-filled profile. Optional keys that are left out mostly keep the defaults declared in the
 * structs.
 */
#include "config/bios_profile.h"

#include "config/host_path.h"
#include "config/small_parsers.h"
#include "config/toml_values.h"
#include "frontend/bios_rom_name.h"

#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

namespace QuarrinV4 {

namespace fs = std::filesystem;
using namespace toml_values;

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// For keys written as plain numbers, such as index_reg and table_count; addresses go through hex,
// which also takes the key's full name.
uint32_t u32(const toml::value& t, const char* key) { return (uint32_t)i64(t, key); }

// The result points into the parsed document, so it must not outlive that document. Null means the
// key is absent, which callers treat as an empty list.
const toml::array* array_of(const toml::value& table, const char* key)
{
    return has(table, key) ? &toml::find<toml::array>(table, key) : nullptr;
}

void read_address_model(const toml::value& model, const std::string& path, BiosProfile& p)
{
    // The mask is checked but not stored: leaving it out is accepted, and so is the one permitted
    // value.
    if (has(model, "normalize_mask") &&
        hex(model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
        fail(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", path));
    const toml::array* copies = array_of(model, "copy");
    if (!copies) return;
    for (const toml::value& e : *copies) {
        BiosAddrCopy c;
        c.name = str(e, "name");
        c.rom_lo = hex(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = hex(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = hex(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = hex(e, "runtime_base", "address_model.copy.runtime_base");
        // Checked against both spellings before it becomes a bool, so a typo is reported instead
        // of being read as "rom".
        const std::string key = str(e, "dispatch_key");
        if (key != "ram" && key != "rom")
            fail(fmt::format("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", path,
                             c.name, key));
        c.dispatch_from_ram = key == "ram";
        if (has(e, "kernel_bless")) c.kernel_bless = boolean(e, "kernel_bless");
        p.copies.push_back(std::move(c));
    }
}

// Each table here is optional, and entries are appended in file order. The path serves just to
// name the file in error messages.
void read_recompiler_tables(const toml::value& rec, const std::string& path, BiosProfile& p)
{
    if (const toml::array* vectors = array_of(rec, "bios_vectors"))
        for (const toml::value& e : *vectors) {
            BiosVectorTable v;
            v.ram_addr = hex(e, "ram_addr", "bios_vectors.ram_addr");
            v.index_reg = u32(e, "index_reg");
            v.table_rom_addr = hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
            v.table_count = u32(e, "table_count");
            // Stays 0 when the key is absent.
            if (has(e, "table_ram_addr")) v.table_ram_addr = hex(e, "table_ram_addr", "bios_vectors.table_ram_addr");
            p.vectors.push_back(v);
        }
    // The braces fill BiosAlias by position, so these two values must follow the order of its
    // fields.
    if (const toml::array* aliases = array_of(rec, "bios_aliases"))
        for (const toml::value& e : *aliases)
            p.aliases.push_back({hex(e, "ram_addr", "bios_aliases.ram_addr"),
                                 hex(e, "target_key", "bios_aliases.target_key")});
    if (has(rec, "address_model")) read_address_model(toml::find(rec, "address_model"), path, p);
    if (const toml::array* slots = array_of(rec, "install_slots"))
        for (const toml::value& e : *slots) {
            BiosInstallSlot s;
            s.ram_addr = hex(e, "ram_addr", "install_slots.ram_addr");
            if (has(e, "len")) s.len = hex(e, "len", "install_slots.len");
            // Without the key the slot keeps Jalr, the struct's default; an unknown word is an
            // error that names the slot's address.
            if (has(e, "resume")) {
                const std::string r = str(e, "resume");
                if (r == "jalr")
                    s.resume = BiosSlotResume::Jalr;
                else if (r == "fallthrough")
                    s.resume = BiosSlotResume::Fallthrough;
                else if (r == "none")
                    s.resume = BiosSlotResume::None;
                else
                    fail(fmt::format("{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or "
                                     "\"none\", got '{}'",
                                     path, s.ram_addr, r));
            }
            p.install_slots.push_back(s);
        }
    // An address left out stays 0, and its shortcut is then not enabled.
    if (has(rec, "runtime_exports")) {
        const toml::value& ex = toml::find(rec, "runtime_exports");
        if (has(ex, "shell_entry_phys"))
            p.shell_entry_phys = hex(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys");
        if (has(ex, "deliver_event_ret"))
            p.deliver_event_ret = hex(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret");
    }
}

} // namespace

BiosProfile load_bios_config(const fs::path& given)
{
    BiosProfile p;
    // Made absolute first, because the project root search, the parser and the error messages all
    // use this path.
    p.config_path = host_path_is_absolute(given) ? given : fs::absolute(given);
    const std::string path = p.config_path.string();
    // Tested ahead of parsing so that a missing file gets its own message.
    if (fs::status(p.config_path).type() == fs::file_type::not_found)
        fail(fmt::format("config file not found: {}", path));
    p.project_root = find_project_root(p.config_path);
    const toml::value doc = parse_file(path);
    // Tested before the required blocks, so a file of run-time options gets this explanation and
    // not a complaint about a missing [program].
    if (has(doc, "runtime"))
        fail(fmt::format(
            "{}: a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
            "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
            "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
            "kernel-call HLE tier.)",
            path));

    if (!has(doc, "program") && !has(doc, "game")) fail(fmt::format("{}: missing [program] (or [game]) block", path));
    // [program] wins when both blocks exist. prog refers into doc, which must stay alive while it
    // is read.
    const toml::value& prog = has(doc, "program") ? toml::find(doc, "program") : toml::find(doc, "game");
    p.name = str(prog, "name");
    if (has(prog, "id")) p.id = str(prog, "id");
    // Keeps the name as written in the profile, since the default out_stem is derived from it and
    // not from the resolved rom_path. 'rom' takes precedence over 'exe'.
    std::string rom_written;
    if (has(prog, "rom"))
        rom_written = str(prog, "rom");
    else if (has(prog, "exe"))
        rom_written = str(prog, "exe");
    else
        fail(fmt::format("{}: [program] missing 'rom' or 'exe' field", path));
    p.rom_path = resolve_bios_rom(host_resolve(p.project_root, rom_written));
    p.load_address = hex(prog, "load_address", "program.load_address");
    // Falls back to load_address, which must therefore be read first.
    p.entry_pc = has(prog, "entry_pc") ? hex(prog, "entry_pc", "program.entry_pc") : p.load_address;
    p.text_size = hex(prog, "text_size", "program.text_size");

    // The whole block is optional. The digest is stored as written; the image is not hashed or
    // compared here.
    if (has(doc, "image")) {
        const toml::value& image = toml::find(doc, "image");
        if (has(image, "sha256")) p.sha256 = str(image, "sha256");
        if (has(image, "redistributable")) p.redistributable = boolean(image, "redistributable");
    }

    if (!has(doc, "recompiler")) fail(fmt::format("{}: missing [recompiler] block", path));
    const toml::value& rec = toml::find(doc, "recompiler");
    if (!has(rec, "seeds")) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path));
    p.seeds = host_resolve(p.project_root, str(rec, "seeds"));
    // Like seeds, a relative out_dir is resolved with the project root as base, and so is the
    // default "generated".
    p.out_dir = host_resolve(p.project_root, has(rec, "out_dir") ? str(rec, "out_dir") : "generated");
    if (has(rec, "strict")) p.strict = boolean(rec, "strict");
    if (has(rec, "out_stem")) {
        p.out_stem = str(rec, "out_stem");
    } else {
        // Takes the file name part of the ROM as written, so renaming the ROM in the profile also
        // changes this default.
        p.out_stem = derive_out_stem(file_name_part(rom_written));
    }
    read_recompiler_tables(rec, path, p);
    return p;
}

} // namespace QuarrinV4
