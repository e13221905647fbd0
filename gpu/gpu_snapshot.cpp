// The GPU register file as one fixed 288-byte little-endian record: the GPU
// section of a savestate, the one-slot render-pass checkpoint, the state hash
// that compares passes, and a text dump of the same fields.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/ws_engine.h"
#include "runtime/video_timing.h"

namespace {

// The length that gpu_snapshot_read accepts. A change to the field list that alters the total
// makes measured_size differ from it, and every record is then refused until this constant is
// changed as well.
constexpr uint32_t kSnapshotBytes = 288;

// Every field of the record in order, with its name; the last three (the
// 24-bit tracking) are not in the text dump.
#define GPU_SNAPSHOT_FIELDS(X)                                                                         \
    X(texpage_x) X(texpage_y) X(semi_transparency) X(texpage_colors) X(dither_enabled)                  \
    X(draw_to_display) X(texture_disable) X(texture_window_value) X(set_mask_bit) X(check_mask_bit)    \
    X(interlace_field) X(reverse_flag) X(draw_area_left) X(draw_area_top) X(draw_area_right)           \
    X(draw_area_bottom) X(draw_offset_x) X(draw_offset_y) X(hres1) X(hres2) X(vres) X(video_mode)      \
    X(display_depth) X(vertical_interlace) X(display_disabled) X(irq1_flag) X(dma_direction) X(lcf)    \
    X(display_area_x) X(display_area_y) X(h_display_x1) X(h_display_x2) X(v_display_y1)                \
    X(v_display_y2) X(gpuread_latch) X(gp0_state) X(gp0_cmd_buf) X(gp0_words_collected)               \
    X(gp0_words_needed) X(gp0_next_source_addr) X(gp0_cmd_source_addr) X(polyline_color)              \
    X(polyline_prev_x) X(polyline_prev_y) X(polyline_prev_c) X(polyline_semi_trans)                    \
    X(polyline_has_prev) X(vram_write_x) X(vram_write_y) X(vram_write_w) X(vram_write_h)               \
    X(vram_write_col) X(vram_write_row) X(vram_write_remaining) X(vram_read_active) X(vram_read_x)     \
    X(vram_read_y) X(vram_read_w) X(vram_read_h) X(vram_read_col) X(vram_read_row)                     \
    X(s_d24_upload_x1) X(s_d24_present_hold) X(s_d24_prev_disp_h)

// A copy of the register file, so that a restore can be checked before it
// is applied.
struct Snapshot {
// Takes each type from the live global, so changing the type of a global also changes its width in
// the record. Dropping the reference makes the struct hold its own storage.
#define DECLARE_FIELD(f) std::remove_reference_t<decltype(gpu::f)> f;
    GPU_SNAPSHOT_FIELDS(DECLARE_FIELD)
#undef DECLARE_FIELD
};

template <class T>
void copy_field(T& dst, const T& src)
{
    // Arrays cannot be assigned, so they are copied as bytes. Both parameters are references,
    // which makes sizeof give the whole array and not a pointer.
    if constexpr (std::is_array_v<T>) std::memcpy(dst, src, sizeof dst);
    else dst = src;
}

void capture(Snapshot& s)
{
#define CAPTURE_FIELD(f) copy_field(s.f, gpu::f);
    GPU_SNAPSHOT_FIELDS(CAPTURE_FIELD)
#undef CAPTURE_FIELD
}

// Writes only the globals. The callers must afterwards send the draw state to the back end, which
// does not see these assignments.
void apply(const Snapshot& s)
{
#define APPLY_FIELD(f) copy_field(gpu::f, s.f);
    GPU_SNAPSHOT_FIELDS(APPLY_FIELD)
#undef APPLY_FIELD
}

// Hands each field and its name to v in list order. Writer, parser and dump all go through here,
// which keeps their field order the same.
template <class V>
void visit(Snapshot& s, V&& v)
{
#define VISIT_FIELD(f) v(#f, s.f);
    GPU_SNAPSHOT_FIELDS(VISIT_FIELD)
#undef VISIT_FIELD
}

// The one emitter of every writer: with no buffer it only measures.
struct Emitter {
    // With next null nothing is stored and size still adds up. With a buffer, end is one past its
    // last byte.
    uint8_t* next;
    uint8_t* end;
    uint32_t size = 0;
    bool ok = true;

    void put(uint32_t v, int width)
    {
        size += static_cast<uint32_t>(width);
        if (!next || !ok) return;
        // A field that does not fit is not started, and ok stays false so that later, smaller
        // fields are not written after the gap.
        if (end - next < width) {
            ok = false;
            return;
        }
        // The lowest byte goes first whatever the host order: 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < width; ++i) *next++ = static_cast<uint8_t>(v >> (8 * i));
    }
    template <class T>
    void operator()(const char*, const T& f)
    {
        if constexpr (std::is_array_v<T>) {
            for (uint32_t w : f) put(w, 4);
        } else {
            // Each scalar takes exactly its own size, without the struct's padding. A negative
            // value goes out in two's complement, so a 32-bit -1 becomes four FF bytes.
            put(static_cast<uint32_t>(f), static_cast<int>(sizeof f));
        }
    }
};

struct Parser {
    const uint8_t* p;
    // Reads without checking for the end, so the caller must already know that the buffer holds a
    // whole record.
    uint32_t take(int width)
    {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(*p++) << (8 * i);
        return v;
    }
    template <class T>
    void operator()(const char*, T& f)
    {
        if constexpr (std::is_array_v<T>) {
            for (uint32_t& w : f) w = take(4);
        } else {
            f = static_cast<T>(take(static_cast<int>(sizeof f)));
        }
    }
};

// Emits the current register file; 0 when it does not fit.
uint32_t emit(uint8_t* buf, uint32_t capacity)
{
    Snapshot s;
    capture(s);
    // The capacity is only a limit; the result is the number of bytes the fields took. A null buf
    // makes this a measurement.
    Emitter e{buf, buf ? buf + capacity : nullptr};
    visit(s, e);
    return e.ok ? e.size : 0;
}

// Field widths are fixed by their types, so the captured values do not affect the result.
uint32_t measured_size()
{
    Snapshot s;
    capture(s);
    Emitter e{nullptr, nullptr};
    visit(s, e);
    return e.size;
}

void parse(const uint8_t* buf, Snapshot& s)
{
    Parser p{buf};
    visit(s, p);
}

// Every register within the width its writers give it, and the stream,
// polyline and transfer state consistent with the stream state, so that no
// restored value can index past a buffer or start an endless transfer.
bool valid(const Snapshot& s)
{
    const auto flag = [](uint32_t v) { return v <= 1; };
    // The draw offset is a signed 11-bit value, hence -1024 to 1023.
    const auto offset = [](int32_t v) { return v >= -1024 && v <= 1023; };
    const bool regs =
        s.texpage_x <= 15 && flag(s.texpage_y) && s.semi_transparency <= 3 && s.texpage_colors <= 3 &&
        flag(s.dither_enabled) && flag(s.draw_to_display) && flag(s.texture_disable) &&
        s.texture_window_value < (1u << 20) && flag(s.set_mask_bit) && flag(s.check_mask_bit) &&
        flag(s.interlace_field) && flag(s.reverse_flag) && s.draw_area_left <= 1023 && s.draw_area_top <= 1023 &&
        s.draw_area_right <= 1023 && s.draw_area_bottom <= 1023 && offset(s.draw_offset_x) &&
        offset(s.draw_offset_y) && s.hres1 <= 3 && flag(s.hres2) && flag(s.vres) && flag(s.video_mode) &&
        flag(s.display_depth) && flag(s.vertical_interlace) && flag(s.display_disabled) && flag(s.irq1_flag) &&
        s.dma_direction <= 3 && flag(s.lcf) && s.display_area_x <= 1023 && s.display_area_y <= 511 &&
        s.h_display_x1 <= 0xFFF && s.h_display_x2 <= 0xFFF && s.v_display_y1 <= 0x3FF && s.v_display_y2 <= 0x3FF &&
        s.s_d24_upload_x1 <= 1024 && s.s_d24_present_hold >= 0 && s.s_d24_present_hold <= 3 &&
        s.s_d24_prev_disp_h <= 0x3FF;
    if (!regs) return false;

    if (s.gp0_state < gpu::GP0_IDLE || s.gp0_state > gpu::GP0_SHADED_POLYLINE) return false;
    if (s.gp0_words_collected < 0 || s.gp0_words_collected > 16 || s.gp0_words_needed < 0 ||
        s.gp0_words_needed > 16)
        return false;
    // While a command is being collected its first word is already in the buffer, and the opcode
    // in the top byte of that word fixes the length. The count must lie between 1 and n - 1, since
    // a command with all its words would no longer be in this state.
    if (s.gp0_state == gpu::GP0_COLLECT) {
        const int n = gpu::gp0_command_word_count(static_cast<uint8_t>(s.gp0_cmd_buf[0] >> 24));
        if (n < 2 || s.gp0_words_needed != n || s.gp0_words_collected < 1 || s.gp0_words_collected >= n)
            return false;
    }

    const auto coordinate = [](int v) { return v >= -65536 && v <= 65535; };
    if (!coordinate(s.polyline_prev_x) || !coordinate(s.polyline_prev_y) || !flag(s.polyline_semi_trans) ||
        s.polyline_has_prev < 0 || s.polyline_has_prev > (s.gp0_state == gpu::GP0_POLYLINE ? 2 : 3))
        return false;

    // The sizes are checked before they are multiplied, which bounds the product to 524288. One
    // word carries two pixels, rounded up: a 3x3 upload has 9 pixels and at most 5 words left.
    if (s.vram_write_x > 1023 || s.vram_write_y > 511 || s.vram_write_w > 1024 || s.vram_write_h > 512 ||
        s.vram_write_col > 1024 || s.vram_write_row > 512 || s.vram_write_remaining < 0 ||
        s.vram_write_remaining > (s.vram_write_w * s.vram_write_h + 1) / 2)
        return false;
    // During an upload the cursor must lie inside a non-empty rectangle with at least one word
    // still to come. Outside this state a cursor resting on the edge is accepted.
    if (s.gp0_state == gpu::GP0_CPU_TO_VRAM &&
        (s.vram_write_w == 0 || s.vram_write_h == 0 || s.vram_write_col >= s.vram_write_w ||
         s.vram_write_row >= s.vram_write_h || s.vram_write_remaining < 1))
        return false;

    if (!flag(s.vram_read_active) || s.vram_read_x > 1023 || s.vram_read_y > 511 || s.vram_read_w > 1024 ||
        s.vram_read_h > 512 || s.vram_read_col > 1024 || s.vram_read_row > 512)
        return false;
    // read_copy_pixel detects the row end by equality, so a restored column at or beyond the width
    // would run past it and the row would never advance.
    if (s.vram_read_active && (s.vram_read_w == 0 || s.vram_read_h == 0 || s.vram_read_col >= s.vram_read_w ||
                               s.vram_read_row >= s.vram_read_h))
        return false;
    return true;
}

// The render-pass checkpoint.
uint8_t s_pass_regs[512];
// Zero means the slot is empty.
uint32_t s_pass_regs_len = 0;
// This and the values below are not in the record, yet they change during a pass, so the
// checkpoint carries them beside it.
uint32_t s_pass_poll_count = 0;
int32_t s_pass_doff_min = 0, s_pass_doff_max = 0;
uint32_t s_pass_doff_cnt = 0;
gpu::SplitTrace s_pass_split{};

void send_draw_area()
{
    gr_set_draw_area(static_cast<int>(gpu::draw_area_left), static_cast<int>(gpu::draw_area_top),
                     static_cast<int>(gpu::draw_area_right), static_cast<int>(gpu::draw_area_bottom));
}

// Sends the texture window, draw offset and mask bits from the globals, so it has to run after
// apply.
void send_draw_state()
{
    gr_set_texture_window(gpu::texture_window_value);
    gr_set_draw_offset(gpu::draw_offset_x, gpu::draw_offset_y);
    gr_set_mask_bits(static_cast<int>(gpu::set_mask_bit), static_cast<int>(gpu::check_mask_bit));
}

}  // namespace

// sizeof includes padding and so gives only a lower bound. The exact length is compared at run
// time in gpu_snapshot_validate.
static_assert(sizeof(Snapshot) >= kSnapshotBytes, "every field is stored");

extern "C" {

uint32_t gpu_snapshot_bytes(void) { return kSnapshotBytes; }

int gpu_snapshot_write(uint8_t* buf)
{
    if (!buf) return 1;
    // The limit is the measured size, not a length from the caller, so the buffer has to hold the
    // whole record.
    emit(buf, measured_size());
    return 1;
}

int gpu_snapshot_validate(const uint8_t* buf, uint32_t size)
{
    // The length must match before parsing, because the parser has no end check. The last test
    // refuses any record when the fields of this build do not add up to 288 bytes.
    if (!buf || size != kSnapshotBytes || measured_size() != kSnapshotBytes) return 0;
    Snapshot s;
    parse(buf, s);
    return valid(s) ? 1 : 0;
}

int gpu_snapshot_read(const uint8_t* buf, uint32_t size)
{
    // Nothing global is touched before this check passes, which is what makes a refused load leave
    // the GPU as it was.
    if (!gpu_snapshot_validate(buf, size)) return 0;
    Snapshot s;
    parse(buf, s);
    apply(s);
    // The calls from here on work from the restored globals, so they follow apply. The reset
    // tables and caches are not part of the record and would otherwise still describe the state
    // before the load.
    psx_video_timing_set_pal(static_cast<int>(gpu::video_mode));
    gpu::ws_reset_frame_evidence();
    gpu::ws_reset_tag_tables();
    gpu::ws_reset_movie_cache();
    send_draw_area();
    // The back end keeps its own copies of the state that only E2, E5 and E6
    // send; left as they were, drawing after a load would ignore the
    // restored mask bits and texture window until the game sets them again.
    send_draw_state();
    gpu::ws_nw_sync_target();
    return 1;
}

int gpu_pass_checkpoint_save(void)
{
    const uint32_t n = measured_size();
    // A record too large for the slot is refused before an earlier checkpoint is overwritten.
    if (n > sizeof s_pass_regs) return 0;
    if (emit(s_pass_regs, n) != n) return 0;
    s_pass_regs_len = n;
    s_pass_poll_count = gpu::gpustat_poll_count;
    s_pass_doff_min = gpu::g_doff_min_this;
    s_pass_doff_max = gpu::g_doff_max_this;
    s_pass_doff_cnt = gpu::g_doff_cnt_this;
    s_pass_split = gpu::split_trace_this;
    return 1;
}

void gpu_pass_checkpoint_restore(void)
{
    // Without a saved checkpoint this does nothing, so a second restore after one save is
    // harmless.
    if (s_pass_regs_len == 0) return;
    Snapshot s;
    // The bytes come from gpu_pass_checkpoint_save in this same process, so they are applied
    // without the range checks a savestate gets.
    parse(s_pass_regs, s);
    apply(s);
    gpu::gpustat_poll_count = s_pass_poll_count;
    gpu::g_doff_min_this = s_pass_doff_min;
    gpu::g_doff_max_this = s_pass_doff_max;
    gpu::g_doff_cnt_this = s_pass_doff_cnt;
    gpu::split_trace_this = s_pass_split;
    send_draw_area();
    send_draw_state();
    gpu::ws_nw_sync_target();
    s_pass_regs_len = 0;
}

uint64_t gpu_pass_state_hash(void)
{
    uint8_t buf[512];
    const uint32_t n = measured_size();
    // 0 is the result when the record does not fit the local buffer.
    if (n > sizeof buf || emit(buf, n) != n) return 0;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint32_t i = 0; i < n; ++i) h = (h ^ buf[i]) * 0x100000001B3ull;
    // The poll count is mixed in as one value, not byte by byte. The multiplier is odd, so with
    // equal records two different counts always give different hashes.
    return (h ^ gpu::gpustat_poll_count) * 0x100000001B3ull;
}

uint32_t gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }
int gpu_cosim_snapshot_write(uint8_t* buf) { return gpu_snapshot_write(buf); }

void gpu_cosim_dump(char* buf, uint32_t size)
{
    // Anything shorter than two bytes could hold only the terminator.
    if (!buf || size < 2) return;
    char* pos = buf;
    uint32_t left = size;
    *pos = '\0';
    // Appends one piece; false once the dump must stop.
    auto piece = [&](const char* fmt, auto... args) {
        // left includes the room for the terminator, so 1 means the buffer is full.
        if (left < 2) return false;
        const int n = std::snprintf(pos, left, fmt, args...);
        if (n < 0) {
            *pos = '\0';
            return false;
        }
        // snprintf returns the length it wanted, not what it stored. With left = 10 and a piece of
        // 14 characters, 9 are kept, left becomes 1 and the next piece stops the dump.
        const uint32_t used = static_cast<uint32_t>(n) < left ? static_cast<uint32_t>(n) : left - 1;
        pos += used;
        left -= used;
        return true;
    };
    Snapshot s;
    capture(s);
    bool going = true;
    visit(s, [&](const char* name, const auto& f) {
        using T = std::remove_cvref_t<decltype(f)>;
        // visit cannot be left early, so once the buffer is full the remaining fields pass through
        // here without output.
        if (!going) return;
        if constexpr (std::is_array_v<T>) {
            // Entries are numbered from 0 and padded to eight digits: entry 3 holding 0x1F is
            // printed as gp0_cmd_buf3 0000001f.
            for (int i = 0; i < 16 && going; ++i) going = piece(" gp0_cmd_buf%d %08x", i, static_cast<unsigned>(f[i]));
        } else {
            if (std::strncmp(name, "s_d24_", 6) == 0) return;
            // Going through the unsigned type of the same width stops sign extension: a 32-bit -1
            // prints as ffffffff, not as sixteen digits.
            const auto wide = static_cast<unsigned long long>(static_cast<std::make_unsigned_t<T>>(f));
            going = piece(" %s %llx", name, wide);
        }
    });
    if (going) piece("\n");
}

}  // extern "C"
