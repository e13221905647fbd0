// The hardware event ring: what a record holds, how it wraps, and its two
// text forms.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/translated_unit.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"

namespace {

// Fills the hardware event ring through its record calls and reads it back in three ways: as
// records, as JSON in a caller's buffer, and as a JSON array in a file. The ring is shared state,
// and each test counts on it being empty with sequence numbers starting at 0. A text that does not
// parse fails the test without stopping it, so later look-ups run on whatever tree was left.
qtest::Json parse(const std::string& text)
{
    qtest::Json j;
    std::string err;
    EXPECT_TRUE(qtest::json_parse(text, &j, &err)) << err;
    return j;
}

}  // namespace

TEST(EventRing, ARecordHoldsTheMachineStateOfItsMoment)
{
    // The record calls take no machine state as arguments, so these globals must be set before
    // them.
    g_debug_last_store_pc = 0x80012344u;
    g_debug_current_func_addr = 0x80012000u;
    i_stat = 0x5;
    i_mask = 0x9;
    // Read before recording: both records are expected to carry this very count, so recording must
    // not advance it.
    const uint64_t before = psx_get_cycle_count();
    event_ring_record_aux(EVENT_RING_DMA_DONE, 6, 0x11000002u);
    event_ring_record(EVENT_RING_ISTAT_RAISE, 2);
    ASSERT_EQ(event_ring_total(), 2u);
    const EventRingRecord& r = *event_ring_at(0);
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.cycle, before);
    EXPECT_EQ(r.pc, 0x80012344u);
    EXPECT_EQ(r.func, 0x80012000u);
    EXPECT_EQ(r.ovl, 0u);
    EXPECT_EQ(r.istat, 5u);
    EXPECT_EQ(r.imask, 9u);
    EXPECT_EQ(r.aux, 0x11000002u);
    EXPECT_EQ(r.kind, EVENT_RING_DMA_DONE);
    EXPECT_EQ(r.mode, 1);  // static code: no overlay, no interpreter
    EXPECT_EQ(r.detail, 6);
    EXPECT_EQ(event_ring_at(1)->aux, 0u);

    char buf[4096];
    // Asking for one event gives the newest, seq 1, while total still counts both.
    const int n = event_ring_dump_json(buf, sizeof buf, 1);
    EXPECT_EQ(std::string(buf, (size_t)n),
              "{\"total\":2,\"events\":[{\"seq\":1,\"cycle\":" + std::to_string(before) +
                  ",\"kind\":\"ISTAT_RAISE\",\"mode\":\"STATIC\",\"pc\":\"0x80012344\",\"func\":\"0x80012000\","
                  "\"ovl\":\"0x00000000\",\"istat\":\"0x00000005\",\"imask\":\"0x00000009\",\"detail\":2,"
                  "\"aux\":\"0x00000000\"}]}");
    // Kinds and modes outside their tables.
    auto& odd = const_cast<EventRingRecord&>(*event_ring_at(1));
    // This writes into the ring's own storage, which is why the next dump shows the changed kind
    // and mode.
    odd.kind = 11;
    odd.mode = 0;
    const qtest::Json j = parse(std::string(buf, (size_t)event_ring_dump_json(buf, sizeof buf, 2)));
    EXPECT_EQ(j["events"][1]["kind"].str, "NONE");
    EXPECT_EQ(j["events"][1]["mode"].str, "UNKNOWN");
    odd.kind = 0;
    EXPECT_EQ(parse(std::string(buf, (size_t)event_ring_dump_json(buf, sizeof buf, 2)))["events"][1]["kind"].str, "NONE");

    event_ring_clear();
    EXPECT_EQ(event_ring_total(), 0u);
    event_ring_record(EVENT_RING_MODE, 0);
    EXPECT_EQ(event_ring_at(0)->seq, 0u);
}

TEST(EventRing, FileFormKeepsTheNewest65536)
{
    qtest::TempDir dir;
    const std::string path = dir.file("ring.json");
    // An empty ring still writes a file, holding a bare array where the buffer form has an object.
    EXPECT_EQ(event_ring_dump_file(path.c_str()), 0);
    EXPECT_EQ(qtest::read_file(path), "[]\n");
    char buf[1024];
    EXPECT_EQ(std::string(buf, (size_t)event_ring_dump_json(buf, sizeof buf, 10)), "{\"total\":0,\"events\":[]}");

    for (uint32_t i = 0; i < 70000; ++i) event_ring_record_aux(EVENT_RING_ENQ, 0x18, i);
    EXPECT_EQ(event_ring_dump_file(path.c_str()), 65536);
    const qtest::Json all = parse(qtest::read_file(path));
    ASSERT_EQ(all.items.size(), 65536u);
    // 70000 records less the 65536 kept leaves 4464 dropped, so the oldest survivor has seq 4464.
    // Its aux is the loop counter, the same number in hexadecimal: 0x1170.
    EXPECT_EQ(all[0]["seq"].num, 4464);
    EXPECT_EQ(all[0]["aux"].str, "0x00001170");
    EXPECT_EQ(all.items.back()["seq"].num, 69999);
    EXPECT_EQ(event_ring_dump_file(dir.file("missing/ring.json").c_str()), -1);
}

TEST(EventRing, JsonFormStopsBeforeItsReserve)
{
    for (int i = 0; i < 300; ++i) event_ring_record(EVENT_RING_IRQ_DELIVER, 0);
    static char big[300 * 256 + 512];
    const qtest::Json dflt = parse(std::string(big, (size_t)event_ring_dump_json(big, sizeof big, 0)));
    EXPECT_EQ(dflt["events"].items.size(), 256u);  // n below 1 means 256
    // The newest 256 of 300 start at 300 - 256 = 44.
    EXPECT_EQ(dflt["events"][0]["seq"].num, 44);
    EXPECT_EQ(parse(std::string(big, (size_t)event_ring_dump_json(big, sizeof big, 1000)))["events"].items.size(), 300u);

    char small[1000];
    const int n = event_ring_dump_json(small, sizeof small, 50);
    const std::string text(small, (size_t)n);
    const qtest::Json j = parse(text);
    EXPECT_LT(n, (int)sizeof small);
    // Records are added while fewer than size - 600 bytes are written: the
    // last one began below that mark, and the text then reached it.
    const size_t events = j["events"].items.size();
    ASSERT_GE(events, 2u);
    EXPECT_LT(events, 50u);
    // The window is chosen first, 300 - 50 = 250, and filled oldest first, so a short buffer loses
    // the newest events.
    EXPECT_EQ(j["events"][0]["seq"].num, 250);
    EXPECT_LT(text.rfind(",{\"seq\""), 400u);
    // The 2 taken off is the closing "]}", which leaves the position where the last record ended.
    EXPECT_GE(text.size() - 2, 400u);
}
