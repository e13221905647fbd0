// The access trace of lockstep verification: the record/replay switch, the
// memory hooks, the overlay loader's shadow ownership and the suppression
// counter. The trace is 768 KiB of zero pages until a recording first uses it.
#include "cpu/ls_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

// Keeps one ordered list of memory accesses and moves it between recording and replay. With the
// switch at 1 the hooks append to the list; at 2 they consume it in order, answering reads from it
// and checking writes against it, and the first disagreement is latched. The shadow functions
// claim the switch only when no other user holds it, while block and function lockstep set it
// themselves after trace_clear. The Json writer used by both reports is here too.
int32_t g_ls_mode = 0;
// g_ls_replay_active is an exit gate (runtime/exit_gates.cpp).
int32_t g_ls_suppress_record = 0;
int32_t g_ls_dirty_observe = 0;

}  // extern "C"

namespace ls {

// An entry takes 12 bytes, so 768 KiB hold 65536 of them.
LsTraceEntry s_ls_trace[kTraceEntries];
// The number of entries recorded and the next one to consume; a replay keeps the index at or below
// the count.
uint32_t s_ls_trace_n = 0, s_ls_trace_idx = 0;
// The first two flags describe the recording and last until trace_clear; the other two describe
// one replay and are reset by replay_rewind.
uint8_t s_ls_overflow = 0, s_ls_unreplayable = 0, s_ls_mismatch = 0, s_ls_replay_done = 0;
uint32_t s_ls_m_kind = 0, s_ls_m_pc = 0, s_ls_m_addr = 0, s_ls_m_exp = 0, s_ls_m_act = 0;
uint32_t s_ls_cur_pc = 0;
uint8_t s_ls_shadow_owner = kOwnerFree;
uint8_t s_ls_shadow_saw_exception = 0;

void trace_clear()
{
    // Old entries stay in the array; resetting the count is enough, as nothing reads past it.
    s_ls_trace_n = 0;
    s_ls_overflow = 0;
    s_ls_unreplayable = 0;
    replay_rewind();
}

// Leaves the entries and the recording's own flags alone, so the same trace can be replayed from
// its start.
void replay_rewind()
{
    s_ls_trace_idx = 0;
    s_ls_mismatch = 0;
    s_ls_replay_done = 0;
    s_ls_m_kind = kMismatchNone;
    s_ls_m_pc = s_ls_m_addr = s_ls_m_exp = s_ls_m_act = 0;
}

uint32_t keep_trace(LsTraceEntry* out)
{
    // The oldest entries are kept, so a difference late in a long trace can lie beyond the copy.
    // The out array needs room for kKeptEntries.
    const uint32_t n = s_ls_trace_n < kKeptEntries ? s_ls_trace_n : kKeptEntries;
    std::memcpy(out, s_ls_trace, n * sizeof(LsTraceEntry));
    return n;
}

// Three bytes are held back for the closing "]}" and the terminator: a buffer of 100 gives members
// 97 characters, and the ending fills the rest.
Json::Json(char* buf, int size) : buf_(buf), cap_(size - 3), len_(0)
{
    if (buf_ && size > 0) buf_[0] = 0;
}

void Json::add(const char* fmt, ...)
{
    if (!buf_ || cap_ <= len_) return;
    va_list ap;
    va_start(ap, fmt);
    const int room = cap_ - len_;
    // The result is the full length the member needs, even when it was cut, which is how the
    // overflow below is noticed.
    const int n = std::vsnprintf(buf_ + len_, (size_t)room + 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf_[len_] = 0;
    } else if (n > room) {
        buf_[len_] = 0;  // a member that does not fit is left out whole
        // Lowering the limit to the current length also keeps out later, shorter members.
        cap_ = len_;
    } else {
        len_ += n;
    }
}

int Json::finish_with_trace(const LsTraceEntry* entries, uint32_t n)
{
    if (!buf_ || cap_ < 0) {
        if (buf_ && cap_ + 3 > 0) buf_[0] = 0;
        return 0;
    }
    add(",\"trace\":[");
    // The sum is the number of buffer bytes left. An entry with its comma takes 23 characters at a
    // one-digit size, so stopping at 48 leaves room for the ending.
    for (uint32_t i = 0; i < n && cap_ + 3 - len_ > 48; i++)
        add("%s\"%c%u:%08X=%08X\"", i ? "," : "", entries[i].kind == kWrite ? 'W' : 'R', (unsigned)entries[i].size,
            entries[i].addr, entries[i].value);
    std::memcpy(buf_ + len_, "]}", 3);
    return len_ + 2;
}

namespace {

void latch_mismatch(uint32_t kind, uint32_t addr, uint32_t expected, uint32_t actual)
{
    // Only the first mismatch counts, since what the replay does after it follows from wrong data.
    if (s_ls_mismatch) return;
    s_ls_mismatch = 1;
    s_ls_m_kind = kind;
    s_ls_m_pc = s_ls_cur_pc;
    s_ls_m_addr = addr;
    s_ls_m_exp = expected;
    s_ls_m_act = actual;
}

void append(uint8_t kind, uint32_t addr, uint32_t size, uint32_t value)
{
    // A full trace keeps what it has and raises the flag, so that users can reject the recording
    // instead of comparing against a shortened one.
    if (s_ls_trace_n >= kTraceEntries) {
        s_ls_overflow = 1;
        return;
    }
    LsTraceEntry& e = s_ls_trace[s_ls_trace_n++];
    e.kind = kind;
    e.size = (uint8_t)size;
    e.pad = 0;
    e.addr = addr;
    e.value = value;
}

}  // namespace

}  // namespace ls

using namespace ls;

extern "C" {

uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value)
{
    if (g_ls_mode == 1) {
        append(kRead, addr, size, value);
        return value;
    }
    if (g_ls_mode != 2) return value;
    // Running out is kept apart from a mismatch: the replay made more accesses than were recorded.
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return 0;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    // Size and address must match exactly: one 4-byte read does not match two recorded 2-byte
    // reads of the same bytes.
    if (e.kind == kRead && e.size == size && e.addr == addr) {
        s_ls_trace_idx++;
        return e.value;
    }
    latch_mismatch(kMismatchReadAddr, addr, addr, e.addr);
    return 0;
}

void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value)
{
    if (g_ls_mode == 1) {
        append(kWrite, addr, size, value);
        return;
    }
    if (g_ls_mode != 2) return;
    if (s_ls_trace_idx >= s_ls_trace_n) {
        s_ls_replay_done = 1;
        return;
    }
    const LsTraceEntry& e = s_ls_trace[s_ls_trace_idx];
    if (e.kind == kWrite && e.size == size && e.addr == addr) {
        // A wrong value still consumes its entry, so the index ends one past it; after a wrong
        // address, size or kind the index stays on the entry.
        if (e.value != value) latch_mismatch(kMismatchWriteValue, addr, value, e.value);
        s_ls_trace_idx++;
        return;
    }
    // When only the kind or size differs, expected and actual show the same address.
    latch_mismatch(kMismatchWrite, addr, addr, e.addr);
}

void ls_replay_note_pc(uint32_t pc) { s_ls_cur_pc = pc; }

void ls_shadow_record_unreplayable(void)
{
    if (s_ls_shadow_owner == kOwnerRecord) s_ls_unreplayable = 1;
}

int ls_shadow_record_begin(void)
{
    // Clearing the trace would destroy a block still waiting to be checked at the next leader,
    // hence the test of s_ls_prev_valid.
    if (s_ls_shadow_owner != kOwnerFree || g_ls_mode != 0 || g_ls_replay_active || s_lsf_active || s_ls_prev_valid)
        return 0;
    trace_clear();
    s_ls_shadow_saw_exception = 0;
    s_ls_cur_pc = 0;
    s_ls_shadow_owner = kOwnerRecord;
    g_ls_mode = 1;
    return 1;
}

int ls_shadow_record_end(uint32_t* entries, int* saw_exception)
{
    if (s_ls_shadow_owner != kOwnerRecord) return 0;
    g_ls_mode = 0;
    // Ownership is given up but the entries stay for ls_shadow_replay_begin, which must come
    // before another user records over them.
    s_ls_shadow_owner = kOwnerFree;
    if (entries) *entries = s_ls_trace_n;
    if (saw_exception) *saw_exception = s_ls_shadow_saw_exception;
    return !s_ls_overflow && !s_ls_unreplayable;
}

int ls_shadow_replay_begin(void)
{
    if (s_ls_shadow_owner != kOwnerFree || g_ls_mode != 0 || g_ls_replay_active || s_lsf_active || s_ls_overflow ||
        s_ls_unreplayable)
        return 0;
    replay_rewind();
    s_ls_cur_pc = 0;
    s_ls_shadow_owner = kOwnerReplay;
    g_ls_replay_active = 1;
    g_ls_mode = 2;
    return 1;
}

int ls_shadow_replay_end(uint32_t* consumed, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual)
{
    // The outputs are left untouched on this path.
    if (s_ls_shadow_owner != kOwnerReplay) return 0;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = kOwnerFree;
    if (consumed) *consumed = s_ls_trace_idx;
    if (kind) *kind = s_ls_m_kind;
    if (pc) *pc = s_ls_m_pc;
    if (addr) *addr = s_ls_m_addr;
    if (expected) *expected = s_ls_m_exp;
    if (actual) *actual = s_ls_m_act;
    // All three tests are needed: 8 of 10 entries consumed without a mismatch still fails, and so
    // does an eleventh access.
    return !s_ls_mismatch && !s_ls_replay_done && s_ls_trace_idx == s_ls_trace_n;
}

void ls_shadow_abort(void)
{
    // Only a shadow recording or replay is dropped: the mode switch may belong
    // to block or function lockstep when the loader holds nothing.
    if (s_ls_shadow_owner != kOwnerFree) {
        g_ls_mode = 0;
        g_ls_replay_active = 0;
        s_ls_shadow_owner = kOwnerFree;
    }
    s_ls_shadow_saw_exception = 0;
}

void ls_note_exception_entry(void)
{
    // Function lockstep and a shadow recording exclude each other, so at most one of these takes
    // effect.
    if (s_lsf_active) func_note_exception();
    if (s_ls_shadow_owner == kOwnerRecord) s_ls_shadow_saw_exception = 1;
}

// A depth, so that pairs can nest: after two begins, the first end returns 1 and suppression goes
// on.
void ls_suppress_begin(void) { g_ls_suppress_record++; }

int ls_suppress_end(void)
{
    if (g_ls_suppress_record > 0) g_ls_suppress_record--;
    return g_ls_suppress_record;
}

}  // extern "C"
