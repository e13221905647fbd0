/*
 * Drives the CD-ROM controller as guest code would, through its four banked registers, while
 * moving guest time by hand. A command goes out through send, time passes in run or
 * run_until_flag, and the answer is read and then acknowledged. The register helpers that select a
 * bank finish in bank 0. Guest time and the interrupt status are globals, so two drives would
 * share them.
 */
#include "tests/kit/cdrom_harness.h"

#include <algorithm>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/sector_codes.h"
#include "devices/spu/spu.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"

namespace qtest::cd {

Drive::Drive()
{
    psx_cycle_count = 0;
    i_stat = 0;
    spu_cd_audio_reset();
}

void Drive::init(const std::string& path) { cdrom_init(path.empty() ? nullptr : path.c_str()); }

void Drive::write(int reg, uint8_t v) { cdrom_write(kBase + (uint32_t)reg, v); }
uint8_t Drive::read(int reg) { return (uint8_t)cdrom_read(kBase + (uint32_t)reg); }

void Drive::send(uint8_t cmd, const std::vector<uint8_t>& params)
{
    bank(0);
    for (uint8_t p : params) write(2, p);
    write(1, cmd);
}

uint8_t Drive::flag()
{
    bank(1);
    const uint8_t v = read(3) & 7;
    bank(0);
    return v;
}

void Drive::ack(uint8_t bits)
{
    bank(1);
    write(3, bits);
    bank(0);
}

void Drive::request(uint8_t v)
{
    bank(0);
    write(3, v);
}

std::vector<uint8_t> Drive::response()
{
    // Status bit 5 says the response FIFO still holds data, so the loop ends when the last byte is
    // read.
    std::vector<uint8_t> out;
    while (read(0) & 0x20) out.push_back(read(1));
    return out;
}

void Drive::run(uint64_t n)
{
    while (n) {
        uint64_t step = cdrom_cycles_to_irq(0xFFFFFFFFu);
        // At least one cycle, so the loop advances even when an event is due now.
        step = std::clamp<uint64_t>(step, 1, 16384);
        step = std::min(step, n);
        psx_cycle_count += step;
        cdrom_advance((uint32_t)step);
        n -= step;
    }
}

uint64_t Drive::run_until_flag(uint64_t limit)
{
    const uint64_t start = now();
    while (flag() == 0) {
        if (now() - start >= limit) return UINT64_MAX;
        uint64_t step = std::clamp<uint64_t>(cdrom_cycles_to_irq(0xFFFFFFFFu), 1, 16384);
        // Trims the last step so guest time never passes the limit.
        step = std::min(step, limit - (now() - start));
        psx_cycle_count += step;
        cdrom_advance((uint32_t)step);
    }
    return now() - start;
}

Answer Drive::exchange(uint8_t cmd, const std::vector<uint8_t>& params)
{
    send(cmd, params);
    Answer a;
    a.flag = flag();
    // The answer is read before the acknowledge.
    a.bytes = response();
    ack();
    return a;
}

Answer Drive::next(uint64_t limit)
{
    Answer a;
    // On a timeout the answer keeps flag 0 and no bytes.
    if (run_until_flag(limit) == UINT64_MAX) return a;
    a.flag = flag();
    a.bytes = response();
    ack();
    return a;
}

bool Drive::line2() const { return (i_stat & 4) != 0; }
void Drive::clear_line2() const { i_stat &= ~4u; }
uint64_t Drive::now() const { return psx_cycle_count; }

// Tens go in the high nibble, so 37 becomes 0x37; meant for 0 to 99.
uint8_t bcd(int v) { return (uint8_t)((v / 10) << 4 | (v % 10)); }

std::string xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding,
                      const std::vector<uint8_t>& groups)
{
    uint8_t user[PS1::kForm2UserBytes] = {};
    // Short input leaves zeros behind it, and longer input is cut.
    std::memcpy(user, groups.data(), std::min(groups.size(), sizeof user));
    const uint8_t sub[4] = {file, channel, submode, coding};
    std::string s(PS1::kRawSectorBytes, '\0');
    PS1::cd_encode_mode2_form2(reinterpret_cast<uint8_t*>(s.data()), lba, sub, user);
    return s;
}

std::vector<uint8_t> xa_groups(uint8_t header, uint32_t seed)
{
    std::vector<uint8_t> g(18 * 128, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (int grp = 0; grp < 18; grp++) {
        uint8_t* p = &g[(size_t)grp * 128];
        for (int b = 0; b < 8; b++) p[4 + b] = header;
        // With the copy below, all sixteen header bytes of a group hold the same value.
        std::memcpy(p, p + 4, 4);
        std::memcpy(p + 12, p + 8, 4);
        for (int i = 16; i < 128; i++) {
            x = x * 1103515245u + 12345u;
            p[i] = (uint8_t)(x >> 16);
        }
    }
    return g;
}

}  // namespace qtest::cd
