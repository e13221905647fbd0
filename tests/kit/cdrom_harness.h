// Register-level harness for the CD-ROM controller: bank and command writes,
// guest time advanced the way the catch-up loop does it, responses and flags
// read back; and builders for raw images with XA-ADPCM sectors.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qtest::cd {

constexpr uint32_t kBase = 0x1F801800;

struct Answer {
    uint8_t flag = 0;            // interrupt type 0-5
    std::vector<uint8_t> bytes;  // response FIFO contents
};

// Drives the controller through its registers. Construction resets guest
// time, the interrupt status and the SPU's CD-audio FIFO; init() mounts.
class Drive {
public:
    Drive();
    // cdrom_init with the path (empty: no disc).
    void init(const std::string& path);

    void write(int reg, uint8_t v);
    uint8_t read(int reg);
    void bank(int b) { write(0, (uint8_t)b); }
    // Parameters into the FIFO, then the command byte (bank 0).
    void send(uint8_t cmd, const std::vector<uint8_t>& params = {});
    uint8_t flag();                     // bank 1, register 3, low three bits
    void ack(uint8_t bits = 0x1F);      // bank 1, register 3
    void request(uint8_t v);            // bank 0, register 3
    std::vector<uint8_t> response();    // drains the response FIFO
    uint8_t status() { return read(0); }

    // Advances guest time by n cycles in steps no longer than the controller's
    // next event or 16,384 cycles.
    void run(uint64_t n);
    // Runs until the interrupt flag is non-zero; the cycles it took, or
    // UINT64_MAX when `limit` passes first.
    uint64_t run_until_flag(uint64_t limit = 200000000);
    // Sends a command and returns its first answer (already there after the
    // write), acknowledging it.
    Answer exchange(uint8_t cmd, const std::vector<uint8_t>& params = {});
    // Runs to the next interrupt and returns it, acknowledging it.
    Answer next(uint64_t limit = 200000000);

    bool line2() const;      // interrupt line 2 raised at the interrupt controller
    void clear_line2() const;
    uint64_t now() const;
};

uint8_t bcd(int v);

// One 2352-byte Mode 2 Form 2 XA-ADPCM sector (subheader file, channel,
// submode, coding) carrying 18 sound groups.
std::string xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding,
                      const std::vector<uint8_t>& groups);
// 18 sound groups (2,304 bytes): every block header `header`, sample byte
// values from a deterministic pattern seeded by `seed`.
std::vector<uint8_t> xa_groups(uint8_t header, uint32_t seed);

}  // namespace qtest::cd
