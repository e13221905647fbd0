#include "tests/kit/crc_forge.h"

namespace qtest {

namespace {

struct Tables {
    uint32_t fwd[256];
    uint8_t by_top[256];  // the index whose entry has this top byte
    Tables()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            fwd[i] = c;
            by_top[c >> 24] = (uint8_t)i;
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// One byte backwards: the register before `b` was fed, given the one after.
uint32_t unstep(uint32_t after, uint8_t b)
{
    const Tables& t = tables();
    const uint8_t idx = t.by_top[after >> 24];
    return ((after ^ t.fwd[idx]) << 8) | (uint8_t)(idx ^ b);
}

}  // namespace

bool forge_crc32(std::vector<uint8_t>& bytes, size_t offset, uint32_t target)
{
    if (offset > bytes.size() || bytes.size() - offset < 4) return false;
    const Tables& t = tables();
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < offset; i++) reg = (reg >> 8) ^ t.fwd[(reg ^ bytes[i]) & 0xFF];
    // The register wanted right after the four bytes, found from the end.
    uint32_t want = ~target;
    for (size_t i = bytes.size(); i > offset + 4; i--) want = unstep(want, bytes[i - 1]);
    // Four bytes fed into a register equal four zero bytes fed into the
    // register xor those bytes: undo four zero steps, then xor.
    for (int k = 0; k < 4; k++) want = unstep(want, 0);
    const uint32_t patch = want ^ reg;
    for (int k = 0; k < 4; k++) bytes[offset + (size_t)k] = (uint8_t)(patch >> (8 * k));
    return true;
}

}  // namespace qtest
