// A BIOS profile: the description of one console BIOS image for the
// translation step (image and layout, recompiler inputs, dispatch tables and
// aliases, the ROM-to-RAM address model, install slots, and the two entry
// points the runtime's BIOS shortcuts need). Named by game.toml
// [recompiler] bios_config; it never holds run-time preferences.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QuarrinV4 {

struct BiosVectorTable {
    uint32_t ram_addr = 0;
    uint32_t index_reg = 0;
    uint32_t table_rom_addr = 0;
    uint32_t table_count = 0;
    uint32_t table_ram_addr = 0;
};

struct BiosAlias {
    uint32_t ram_addr = 0;
    uint32_t target_key = 0;
};

// Code the BIOS copies from ROM [rom_lo, rom_hi) to RAM at ram_lo.
struct BiosAddrCopy {
    std::string name;
    uint32_t rom_lo = 0;
    uint32_t rom_hi = 0;
    uint32_t ram_lo = 0;
    uint32_t runtime_base = 0;
    bool dispatch_from_ram = false;  // dispatch_key "ram" (true) or "rom"
    bool kernel_bless = false;
};

enum class BiosSlotResume : uint8_t { Jalr = 0, Fallthrough = 1, None = 2 };

struct BiosInstallSlot {
    uint32_t ram_addr = 0;
    uint32_t len = 16;
    BiosSlotResume resume = BiosSlotResume::Jalr;
};

struct BiosProfile {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path rom_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    std::string sha256;
    bool redistributable = false;
    std::filesystem::path seeds;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string out_stem;
    std::vector<BiosVectorTable> vectors;
    std::vector<BiosAlias> aliases;
    std::vector<BiosAddrCopy> copies;
    std::vector<BiosInstallSlot> install_slots;
    uint32_t shell_entry_phys = 0;   // enables the boot skip
    uint32_t deliver_event_ret = 0;  // enables the kernel-call shortcuts
};

// Reads and checks one profile. Throws std::runtime_error naming the file and
// the rule broken; missing required keys and wrong types are the TOML
// library's own errors.
BiosProfile load_bios_config(const std::filesystem::path& path);

} // namespace QuarrinV4
