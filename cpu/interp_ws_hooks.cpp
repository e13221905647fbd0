/*
 * Replaces instruction results, branch decisions and loaded words at program addresses that the
 * widescreen predicates recognise. The caller computes the plain outcome first and passes it in;
 * the hooks ask the predicates in a fixed order, and an early match hides the later ones. Without
 * a match the plain outcome comes back. Source registers are read again from the CPU context, so a
 * hook must run before the instruction writes its destination, which may be the same register.
 */
#include "cpu/interp_ws_hooks.h"

#include "cpu/interp_sites.h"
#include "gpu/ws_sites.h"
#include "runtime/cpu_state.h"

namespace interp {

namespace {

inline uint32_t rs_val(const CPUState* c, uint32_t w) { return c->gpr[(w >> 21) & 31]; }
inline int32_t simm(uint32_t w) { return (int32_t)(int16_t)w; }

// The activation bias of an ADDI/ADDIU cull-bias site.
int32_t bias(uint32_t pc)
{
    // With a margin of 40, a plain sum of 100 becomes 60 at a lower site and 140 at an ordinary
    // one. The lower test wins if an address matches both.
    if (psx_ws_is_cull_bias_lower_site(pc)) return -psx_ws_activation_margin();
    if (psx_ws_is_cull_bias_site(pc)) return psx_ws_activation_margin();
    return 0;
}

uint32_t slti_result(CPUState* c, uint32_t pc, uint32_t w, uint32_t r)
{
    // Holds a value only after a predicate that takes its address has returned true.
    uint32_t out;
    const int32_t a = (int32_t)rs_val(c, w), imm = simm(w);
    if (psx_ws_aspect_cone_site(c, pc, w, r, &out)) return out;
    if (psx_ws_cull_keep_site(pc, w, r, &out)) return out;
    if (psx_ws_is_cull_depth_site(pc)) return a < psx_ws_depth_bound(imm) ? 1 : 0;
    if (psx_ws_is_cull_slti_lower_site(pc)) return psx_ws_cull_slti_lower(a, imm);
    if (psx_ws_is_cull_slti_site(pc)) return psx_ws_cull_slti(a, imm);
    if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(w & 0xFFFFu) && ws_cull_site(pc)) return psx_ws_cull_slti(a, imm);
    return r;
}

uint32_t sltiu_result(CPUState* c, uint32_t pc, uint32_t w, uint32_t r)
{
    uint32_t out;
    const uint32_t a = rs_val(c, w);
    const int32_t imm = simm(w);
    if (psx_ws_cull_keep_site(pc, w, r, &out)) return out;
    if (psx_ws_is_cull_depth_site(pc)) return a < (uint32_t)psx_ws_depth_bound(imm) ? 1 : 0;
    if (psx_ws_is_cull_vxrange_site(pc)) return psx_ws_cull_vxrange(a, imm);
    // One unsigned compare tests both ends of a range. With imm 320, margin 40 and an earlier
    // ADDIU biased by +40, x from -40 to 359 gives 0 to 399, below 400, and passes.
    if (psx_ws_is_cull_range_site(pc)) return a < (uint32_t)(imm + 2 * psx_ws_activation_margin()) ? 1 : 0;
    if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(w & 0xFFFFu) && ws_cull_site(pc)) return psx_ws_cull_sltiu(a, imm);
    return r;
}

}  // namespace

uint32_t ws_special_result(CPUState* c, uint32_t pc, uint32_t w, uint32_t r)
{
    uint32_t out;
    switch (w & 63) {
    case 0x2A:  // SLT
        if (psx_ws_cull_scale_site(pc, w, &out)) return out;
        if (psx_ws_aspect_cone_site(c, pc, w, r, &out)) return out;
        if (psx_ws_cull_keep_site(pc, w, r, &out)) return out;
        return r;
    case 0x2B:  // SLTU
        if (psx_ws_cull_scale_site(pc, w, &out)) return out;
        if (psx_ws_cull_keep_site(pc, w, r, &out)) return out;
        return r;
    case 0x22:  // SUB
    case 0x23:  // SUBU
        // With rs zero the subtraction is a negation: margin 40 and rt 16 give -56 instead of -16.
        if (((w >> 21) & 31) == 0 && psx_ws_is_cull_negsub_site(pc))
            return (uint32_t)-(psx_ws_x_margin() + (int32_t)c->gpr[(w >> 16) & 31]);
        return r;
    default: return r;
    }
}

uint32_t ws_immediate_result(CPUState* c, uint32_t pc, uint32_t w, uint32_t r)
{
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    uint32_t out;
    switch (op) {
    case 0x09:  // ADDIU
        if (psx_ws_angle_site(pc, w, &out)) return out;
        // With rs zero the ADDIU merely loads a constant, so the whole result can be replaced.
        if (rs == 0 && rt != 0 && psx_ws_is_signed_x_bound_site(pc, w)) return (uint32_t)psx_ws_screen_x_bound(simm(w));
        return r + (uint32_t)bias(pc);
    case 0x08:  // ADDI
        if (psx_ws_angle_site(pc, w, &out)) return out;
        return r + (uint32_t)bias(pc);
    case 0x0A: return slti_result(c, pc, w, r);
    case 0x0B: return sltiu_result(c, pc, w, r);
    case 0x0D:  // ORI
        if (rs == 0 && rt != 0 && psx_ws_is_signed_x_bound_site(pc, w)) {
            const uint32_t imm = w & 0xFFFFu;
            if (imm < 0x8000) return (uint32_t)psx_ws_screen_x_bound((int32_t)imm);
            // ORI leaves the upper half zero, so a negative bound is cut back to 16 bits: 0xFF60
            // is read as -160, and a bound of -213 returns as 0xFF2B.
            return (uint32_t)psx_ws_screen_x_bound(simm(w)) & 0xFFFFu;
        }
        return r;
    case 0x0F:  // LUI
        if (psx_ws_is_signed_x_bound_site(pc, w)) return (uint32_t)psx_ws_player_x_bound((int32_t)((w & 0xFFFFu) << 16));
        return r;
    default: return r;
    }
}

bool ws_branch_taken(CPUState* c, uint32_t pc, uint32_t w, bool taken)
{
    const uint32_t op = w >> 26, rt = (w >> 16) & 31;
    const uint32_t v = rs_val(c, w);
    if (op == 1) {
        // Exact rt values keep the linking forms, 16 and 17, out of these two replacements.
        if (rt == 0 && (psx_ws_is_cull_bltz_site(pc) || (psx_ws_auto_cull_on() && ws_cull_bltz_site(pc))))
            taken = psx_ws_cull_bltz((int32_t)v) != 0;
        else if (rt == 1 && psx_ws_is_cull_bgez_site(pc))
            taken = psx_ws_cull_bgez((int32_t)v) != 0;
    }
    // Runs after the sign-test replacements, and the hooks below receive the decision as changed
    // here.
    if (taken && psx_ws_is_cull_branch_keep_site(pc) && psx_ws_x_margin() > 0) taken = false;
    if (op == 0x05) return psx_ws_masked_reject_site(pc, w, v, taken ? 1 : 0) != 0;
    if (op == 0x06 || op == 0x07 || op == 0x01) return psx_ws_nclip_branch(pc, w, v, taken ? 1 : 0) != 0;
    return taken;
}

uint32_t ws_load_word(uint32_t pc, uint32_t v)
{
    if (psx_ws_is_local_viewport_width_site(pc)) return psx_ws_local_viewport_width(v);
    if (psx_ws_is_cull_plane_nx_site(pc)) return psx_ws_plane_nx(v);
    if (psx_ws_is_cull_xclip_load_site(pc)) return psx_ws_xclip_bound(v);
    return ws_clip_edge_load(pc, v);
}

bool ws_backdrop_site(CPUState* c, uint32_t pc, uint32_t w)
{
    const uint32_t op = w >> 26;
    // Masking out bit 2 lets one compare accept both ADDU (0x21) and OR (0x25).
    const bool candidate = (op == 0 && (w & 0x3B) == 0x21) || op == 0x08 || op == 0x09;
    if (!candidate || !psx_ws_backdrop_preload()) return false;
    int32_t value = 0;
    const int kind = ws_backdrop_site_kind(pc, w, &value);
    if (kind == 0) return false;
    ws_backdrop_apply(c, pc, w, kind, value);
    return true;
}

}  // namespace interp
