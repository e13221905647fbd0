// Little-endian cursors over a byte buffer, for the packed savestate sections.
// The caller checks the size before it starts; the cursors never check.
#pragma once
#include <cstdint>

namespace psxle {

struct Writer {
    uint8_t* p;
    void u8(uint32_t v) { *p++ = (uint8_t)v; }
    void u16(uint32_t v)
    {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v)
    {
        u16(v);
        u16(v >> 16);
    }
};

struct Reader {
    const uint8_t* p;
    uint8_t u8() { return *p++; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return (uint16_t)(lo | (uint16_t)u8() << 8);
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (uint32_t)u16() << 16;
    }
};

}  // namespace psxle
