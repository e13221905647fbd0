// The GTE's per-session enhancement settings that start-up and the front
// end's widescreen projection set: the display aspect of the projection, the
// field-of-view scale, the dome call sites, and the PGXP session decision.
#pragma once
#include <cstdint>

extern "C" {

// num:den of the display; 4:3 gives no correction, non-positive values reset.
void gte_set_display_aspect(int num, int den);
// Scale a/b (1000 and scale x 1000, or 1 and 1); non-positive values count as 1.
void gte_set_fov_scale(int a, int b);
// At most 32 sites, masked to 29 bits.
void gte_ws_configure_dome_sites(const uint32_t* sites, int count);
// The projection scale the game file asks for (1.0 when none).
double psx_projection_scale_load_config(const char* game_file);

typedef struct PsxPgxpVideoSettings {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
    float tolerance;
    int32_t position_fallback;
    int32_t preserve_projection;
    int32_t mod_only;
    int32_t netplay_enabled;
} PsxPgxpVideoSettings;

// Values of 0 or above replace the settings' geometry correction,
// perspective texturing and CPU mode; -1 leaves them.
typedef struct PsxPgxpOverride {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
} PsxPgxpOverride;

typedef struct PsxPgxpDecision {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
    int32_t precise_culling;
    int32_t mod_decided;  // a PGXP mod made the decision
} PsxPgxpDecision;

PsxPgxpDecision psx_pgxp_session_arm(const PsxPgxpVideoSettings* settings, const PsxPgxpOverride* overrides);
void psx_pgxp_session_reset(void);

}
