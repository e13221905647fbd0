// Drives the serial port the way the console's drivers do: select a port, send
// bytes one at a time with the real pacing (1088 cycles per byte, /ACK 170
// cycles later), acknowledge each interrupt, deselect.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/sio/memcard.h"
#include "devices/sio/pad_slots.h"
#include "devices/sio/sio.h"
#include "runtime/interrupts.h"

namespace siotest {

constexpr uint32_t DATA = 0x1F801040, STAT = 0x1F801044, MODE = 0x1F801048, CTRL = 0x1F80104A,
                   BAUD = 0x1F80104E;
// TX enable, select, /ACK interrupt enable; bit 13 picks the second port.
constexpr uint32_t kCtrlSelect = 0x1003;

using Bytes = std::vector<uint8_t>;

class SioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sio_init();
        i_stat = 0;
    }

    void select(int port)
    {
        ctrl_ = kCtrlSelect | (port ? 0x2000u : 0u);
        sio_write(CTRL, ctrl_);
    }
    void deselect()
    {
        ctrl_ = 0;
        sio_write(CTRL, 0);
    }

    // One byte with its answer; `ack` tells whether the device pulled /ACK
    // (and so raised interrupt line 7).
    uint8_t send(uint8_t b, bool* ack = nullptr)
    {
        i_stat = 0;
        sio_write(DATA, b);
        sio_advance(1088);
        const uint8_t rx = (uint8_t)sio_read(DATA);
        sio_advance(170);
        const bool acked = (i_stat & 0x80) != 0;
        if (acked) sio_write(CTRL, ctrl_ | 0x10);
        if (ack) *ack = acked;
        return rx;
    }

    // A whole transfer on one port; acks[i] is the /ACK after byte i.
    Bytes transfer(int port, const Bytes& out, std::vector<bool>* acks = nullptr)
    {
        select(port);
        Bytes in;
        if (acks) acks->clear();
        for (uint8_t b : out) {
            bool a = false;
            in.push_back(send(b, &a));
            if (acks) acks->push_back(a);
        }
        deselect();
        return in;
    }

    uint32_t ctrl_ = 0;
};

inline uint8_t card_checksum(uint16_t frame, const uint8_t* data)
{
    uint8_t x = (uint8_t)(frame >> 8) ^ (uint8_t)frame;
    for (int i = 0; i < 128; i++) x ^= data[i];
    return x;
}

// 81 57 00 00 MSB LSB data[128] CHK 00 00 00
inline Bytes card_write_cmd(uint16_t frame, const uint8_t* data, uint8_t checksum)
{
    Bytes b = {0x81, 0x57, 0x00, 0x00, (uint8_t)(frame >> 8), (uint8_t)frame};
    b.insert(b.end(), data, data + 128);
    b.push_back(checksum);
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
}

// 81 52 00 00 MSB LSB, then 134 zero bytes (confirmation, data, checksum, end).
inline Bytes card_read_cmd(uint16_t frame)
{
    Bytes b = {0x81, 0x52, 0x00, 0x00, (uint8_t)(frame >> 8), (uint8_t)frame};
    b.resize(b.size() + 134, 0x00);
    return b;
}

inline std::string hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

}  // namespace siotest
