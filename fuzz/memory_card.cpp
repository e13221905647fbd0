// Feeds the bytes as a memory-card file of any size. The first two bytes
// choose a frame and a fill used for one write; the rest is the file.
// Checks: a file that is not exactly 131,072 bytes is refused and left as it
// was; an accepted card answers card-protocol reads of every frame with the
// file's bytes and a correct checksum; a protocol write of one frame lands in
// the image and on disk with every other byte kept; the summary reader agrees
// with the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "devices/sio/sio_internal.h"
#include "platform/atomic_file.h"

namespace {

const char* const kCard = "/tmp/fuzz-files-card/card1.mcd";

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "memory_card: property broken: %s\n", what);
    std::abort();
}

uint8_t xfer(uint8_t b)
{
    sio::mc_process_byte(b);
    return sio::g_port.rx_data;
}

uint8_t checksum(uint16_t frame, const uint8_t* d)
{
    uint8_t x = (uint8_t)(frame >> 8) ^ (uint8_t)frame;
    for (int i = 0; i < 128; i++) x ^= d[i];
    return x;
}

void read_frame(uint16_t frame, const uint8_t* want)
{
    const uint8_t head[] = {0x81, 'R', 0, 0, (uint8_t)(frame >> 8), (uint8_t)frame, 0, 0, 0, 0};
    uint8_t got[10];
    for (int i = 0; i < 10; i++) got[i] = xfer(head[i]);
    check(got[6] == 0x5C && got[7] == 0x5D && got[8] == (frame >> 8) && got[9] == (uint8_t)frame, "read header");
    uint8_t data[128];
    for (int i = 0; i < 128; i++) data[i] = xfer(0);
    check(std::memcmp(data, want, 128) == 0, "a read answers the file's bytes");
    check(xfer(0) == checksum(frame, want), "read checksum");
    check(xfer(0) == 'G', "read end status");
}

uint8_t write_frame(uint16_t frame, const uint8_t* d)
{
    const uint8_t head[] = {0x81, 'W', 0, 0, (uint8_t)(frame >> 8), (uint8_t)frame};
    for (uint8_t b : head) xfer(b);
    for (int i = 0; i < 128; i++) xfer(d[i]);
    xfer(checksum(frame, d));
    xfer(0);
    xfer(0);
    return xfer(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 2 * MEMCARD_BYTES) return -1;
    static const bool ready = (sio_init(), memcard_ensure_dir("/tmp/fuzz-files-card"), true);
    (void)ready;
    const uint16_t frame = (uint16_t)(data[0] << 2 | (data[1] & 3)) & 0x3FF;
    const uint8_t fill = data[1];
    const std::string file(reinterpret_cast<const char*>(data + 2), size - 2);
    std::remove(kCard);
    check(Quarrin::atomic_write_file(kCard, file), "card file written");

    const MemcardSlotConfig cfg{kCard, 1, nullptr, 0};
    memcard_init_slots(nullptr, &cfg);
    sio::mc_protocol_init();
    sio::g_port.selected_slot = 0;

    MemcardSummary sum;
    check(memcard_summary_path(kCard, &sum) == 0 && sum.opened, "summary opens the file");
    check(sum.bytes_read == std::min(file.size(), (size_t)MEMCARD_BYTES), "summary reads what is there");

    std::string after;
    if (file.size() != MEMCARD_BYTES) {
        check(!memcard_is_present(0), "a card of the wrong size is refused");
        check(xfer(0x81) == 0xFF && sio::g_mc.live.state == 0, "an absent card does not answer");
        memcard_flush_all();
        Quarrin::read_whole_file(kCard, after);
        check(after == file, "a refused card file is left as it was");
        return 0;
    }
    check(memcard_is_present(0), "a card of the right size is accepted");
    check(sum.valid == (file[0] == 'M' && file[1] == 'C'), "summary validity");
    const uint8_t* img = reinterpret_cast<const uint8_t*>(file.data());
    for (uint32_t f = 0; f < MEMCARD_FRAMES; f++) read_frame((uint16_t)f, img + f * 128);

    uint8_t d[128];
    for (int i = 0; i < 128; i++) d[i] = (uint8_t)(fill + i);
    check(write_frame(frame, d) == 'G', "a good write ends 'G'");
    std::string want = file;
    std::memcpy(&want[frame * 128], d, 128);
    Quarrin::read_whole_file(kCard, after);
    check(after == want, "the write is on disk and nothing else changed");
    std::vector<uint8_t> raw(MEMCARD_BYTES);
    check(memcard_export_raw(0, raw.data()) == 0 && std::memcmp(raw.data(), want.data(), MEMCARD_BYTES) == 0,
          "the image matches the file");
    return 0;
}
