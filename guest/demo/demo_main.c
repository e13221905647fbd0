/* Quarrin demo: a lit, textured cube transformed by the GTE, bouncing
   sprites and text, a sampled sound on an SPU voice and CD-DA music. The
   pad moves and spins the cube; every frame waits for the vblank event and
   every 30th prints "demo: frame N" on the TTY. */
#include "bios_calls.h"
#include "demo_gpu.h"
#include "demo_math.h"
#include "demo_routine.h"
#include "demo_sound.h"
#include "gte.h"

#define CUBE 200
#define CORNER 2365 /* 4096 / sqrt(3): the corner normals */

static const s16 s_vertex[8][3] = {
    {-CUBE, -CUBE, -CUBE}, {CUBE, -CUBE, -CUBE}, {CUBE, CUBE, -CUBE}, {-CUBE, CUBE, -CUBE},
    {-CUBE, -CUBE, CUBE},  {CUBE, -CUBE, CUBE},  {CUBE, CUBE, CUBE},  {-CUBE, CUBE, CUBE},
};

/* Quads as top-left, top-right, bottom-left, bottom-right seen from outside. */
static const u8 s_face[6][4] = {
    {0, 1, 3, 2}, {5, 4, 6, 7}, {4, 0, 7, 3}, {1, 5, 2, 6}, {4, 5, 0, 1}, {3, 2, 7, 6},
};

/* Base colours per face (the texture is modulated by the lit colour). */
static const u32 s_face_rgb[6] = {
    0x808080u, 0x6080A0u, 0x80A060u, 0xA08060u, 0x9070A0u, 0x70A0A0u,
};

typedef struct Matrix {
    s32 m[3][3];
} Matrix;

static void rotation(Matrix* r, s32 ax, s32 ay)
{
    const s32 sx = isin(ax), cx = icos(ax), sy = isin(ay), cy = icos(ay);
    r->m[0][0] = cy;
    r->m[0][1] = 0;
    r->m[0][2] = sy;
    r->m[1][0] = (sx * sy) >> 12;
    r->m[1][1] = cx;
    r->m[1][2] = -((sx * cy) >> 12);
    r->m[2][0] = -((cx * sy) >> 12);
    r->m[2][1] = sx;
    r->m[2][2] = (cx * cy) >> 12;
}

static u32 pack2(s32 a, s32 b) { return ((u32)(b & 0xFFFF) << 16) | ((u32)a & 0xFFFFu); }

static void gte_setup(const Matrix* r, s32 tx, s32 ty, s32 tz)
{
    gte_set_ctrl(0, pack2(r->m[0][0], r->m[0][1]));
    gte_set_ctrl(1, pack2(r->m[0][2], r->m[1][0]));
    gte_set_ctrl(2, pack2(r->m[1][1], r->m[1][2]));
    gte_set_ctrl(3, pack2(r->m[2][0], r->m[2][1]));
    gte_set_ctrl(4, (u32)r->m[2][2] & 0xFFFF);
    gte_set_ctrl(5, tx);
    gte_set_ctrl(6, ty);
    gte_set_ctrl(7, tz);

    /* One light from the upper left in front, turned into model space. */
    static const s32 light[3] = {-1843, -2253, -2867};
    s32 l[3];
    for (int j = 0; j < 3; j++)
        l[j] = (r->m[0][j] * light[0] + r->m[1][j] * light[1] + r->m[2][j] * light[2]) >> 12;
    gte_set_ctrl(8, pack2(l[0], l[1]));
    gte_set_ctrl(9, pack2(l[2], 0));
    gte_set_ctrl(10, 0);
    gte_set_ctrl(11, 0);
    gte_set_ctrl(12, 0);
    gte_set_ctrl(13, 0x500); /* ambient */
    gte_set_ctrl(14, 0x500);
    gte_set_ctrl(15, 0x580);
    gte_set_ctrl(16, pack2(0x1000, 0)); /* light 0 white */
    gte_set_ctrl(17, pack2(0, 0x1000));
    gte_set_ctrl(18, 0);
    gte_set_ctrl(19, pack2(0x1000, 0));
    gte_set_ctrl(20, 0);
}

static void gte_init(void)
{
    gte_set_ctrl(24, (SCREEN_W / 2) << 16); /* OFX */
    gte_set_ctrl(25, (SCREEN_H / 2) << 16); /* OFY */
    gte_set_ctrl(26, 300);                  /* H: projection distance */
    gte_set_ctrl(27, 0);
    gte_set_ctrl(28, 0);
    gte_set_ctrl(29, 0x155);
    gte_set_ctrl(30, 640); /* ZSF4: four depths into 0..OT_LEN */
}

static void load_vertex(u32 slot, const s16* v)
{
    const u32 xy = gte_pack_xy(v[0], v[1]);
    if (slot == 0) {
        gte_set_data(0, xy);
        gte_set_data(1, v[2]);
    } else if (slot == 1) {
        gte_set_data(2, xy);
        gte_set_data(3, v[2]);
    } else {
        gte_set_data(4, xy);
        gte_set_data(5, v[2]);
    }
}

/* The lit colour of one corner (its normal points away from the centre). */
static u32 corner_colour(const s16* v, u32 rgb)
{
    const s32 nx = v[0] < 0 ? -CORNER : CORNER, ny = v[1] < 0 ? -CORNER : CORNER, nz = v[2] < 0 ? -CORNER : CORNER;
    gte_set_data(0, gte_pack_xy(nx, ny));
    gte_set_data(1, nz);
    gte_set_data(6, gp_rgb(rgb));
    gte_nccs();
    return gte_get_data(22) & 0xFFFFFFu;
}

static u32 draw_cube(void)
{
    u32 drawn = 0;
    for (u32 f = 0; f < 6; f++) {
        const u8* q = s_face[f];
        load_vertex(0, s_vertex[q[0]]);
        load_vertex(1, s_vertex[q[1]]);
        load_vertex(2, s_vertex[q[2]]);
        gte_rtpt();
        gte_nclip();
        if ((s32)gte_get_data(24) <= 0) continue; /* facing away */
        const u32 sxy0 = gte_get_data(12), sxy1 = gte_get_data(13), sxy2 = gte_get_data(14);
        load_vertex(0, s_vertex[q[3]]);
        gte_rtps();
        const u32 sxy3 = gte_get_data(14);
        gte_avsz4();
        u32 z = gte_get_data(7);
        if (z < 1) z = 1;
        if (z > OT_LEN - 2) z = OT_LEN - 2;

        u32 c[4];
        for (u32 i = 0; i < 4; i++) c[i] = corner_colour(s_vertex[q[i]], s_face_rgb[f]);

        u32* p = gpu_prim(z, 13);
        if (!p) break;
        p[1] = 0x3C000000u | c[0];
        p[2] = sxy0;
        p[3] = (CLUT_CUBE << 16) | 0x0000u;
        p[4] = c[1];
        p[5] = sxy1;
        p[6] = (TPAGE_DEMO << 16) | 0x003Fu;
        p[7] = c[2];
        p[8] = sxy2;
        p[9] = 0x3F00u;
        p[10] = c[3];
        p[11] = sxy3;
        p[12] = 0x3F3Fu;
        drawn++;
    }
    return drawn;
}

/* --- Sprites ---------------------------------------------------------------------------- */
typedef struct Ball {
    s32 x, y, dx, dy;
} Ball;

static Ball s_balls[3] = {{40 << 4, 60 << 4, 23, 17}, {200 << 4, 150 << 4, -19, 21}, {260 << 4, 40 << 4, 15, -26}};

static void move_balls(void)
{
    for (u32 i = 0; i < 3; i++) {
        Ball* b = &s_balls[i];
        b->x += b->dx;
        b->y += b->dy;
        if (b->x < 0 || b->x > (SCREEN_W - 16) << 4) {
            b->dx = -b->dx;
            b->x += 2 * b->dx;
        }
        if (b->y < 16 << 4 || b->y > (SCREEN_H - 32) << 4) {
            b->dy = -b->dy;
            b->y += 2 * b->dy;
        }
        gpu_sprite(b->x >> 4, b->y >> 4, 64, 0, 16, 16, CLUT_BALL, 0x808080u, 2);
    }
}

/* --- Text helpers ------------------------------------------------------------------------- */
/* The subtitle, "Quarrin demo" in katakana (Shift-JIS): text the game
   shows as it stands, for translations to replace. */
static const char k_subtitle[] = "\x83\x4E\x83\x41\x83\x8A\x83\x93\x81\x40\x83\x66\x83\x82";

static char* put_str(char* p, const char* s)
{
    while (*s) *p++ = *s++;
    return p;
}

static char* put_dec(char* p, u32 v)
{
    char tmp[10];
    u32 n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = tmp[--n];
    return p;
}

static char* put_hex4(char* p, u32 v)
{
    for (int s = 12; s >= 0; s -= 4) *p++ = "0123456789ABCDEF"[(v >> s) & 15];
    return p;
}

/* --- Main loop ---------------------------------------------------------------------------- */
static u8 s_pad[2][34];

static u32 pad_buttons(void)
{
    const u8* p = s_pad[0];
    if (p[0] != 0x00) return 0;
    return ~((u32)p[2] | ((u32)p[3] << 8)) & 0xFFFFu;
}

int main(void)
{
    bios_printf("Quarrin demo: start\n");
    cop0_set_sr(cop0_get_sr() | 0x40000000u); /* the GTE */

    gpu_init();
    gte_init();
    sound_init();
    music_start();

    bios_init_pad(s_pad[0], sizeof s_pad[0], s_pad[1], sizeof s_pad[1]);
    bios_start_pad();
    bios_enter_critical();
    const u32 vblank = bios_open_event(EV_CLASS_RCNT(3), EV_SPEC_INTERRUPTED, EV_MODE_READY, 0);
    bios_enable_event(vblank);
    bios_exit_critical();

    s32 ax = 0, ay = 0, spin = 24;
    s32 px = 0, py = 0;
    u32 last = 0, frame = 0, tint = 0;
    for (;;) {
        bios_wait_event(vblank);
        frame++;
        /* A clock on the TTY that tests read (savestates resume it). */
        if (frame % 30 == 0) bios_printf("demo: frame %d\n", frame);
        /* The routine loaded from the disc runs over the demo's own code words. */
        routine_frame(frame, (const u32*)0x80010000u, 512);

        const u32 b = pad_buttons();
        const u32 pressed = b & ~last;
        last = b;
        if (b & PAD_LEFT) px -= 3;
        if (b & PAD_RIGHT) px += 3;
        if (b & PAD_UP) py -= 3;
        if (b & PAD_DOWN) py += 3;
        if (px < -120) px = -120;
        if (px > 120) px = 120;
        if (py < -80) py = -80;
        if (py > 80) py = 80;
        if (b & PAD_TRIANGLE) spin = 64;
        else spin = 24;
        if (pressed & PAD_CROSS) {
            sound_ping(0x1800);
            tint = 20;
        }
        if (frame % 90 == 1) sound_ping(0x1000);
        if (frame % 120 == 60) music_keep_playing();

        ax += spin / 2;
        ay += spin;
        Matrix r;
        rotation(&r, ax, ay);
        /* Screen units to model units at the cube's depth (H 300, TRZ 900). */
        gte_setup(&r, px * 3, py * 3, 900);

        gpu_begin_frame(tint ? 0x302010u : 0x100818u);
        if (tint) tint--;
        const u32 faces = draw_cube();
        move_balls();

        char line[48];
        char* p = put_str(line, "QUARRIN DEMO  FRAME ");
        p = put_dec(p, frame);
        *p = 0;
        gpu_text(8, 8, 0x80A0F0u, line);
        gpu_text(8, 20, 0xF0D070u, k_subtitle);
        p = put_str(line, "PAD ");
        p = put_hex4(p, b);
        p = put_str(p, "  FACES ");
        p = put_dec(p, faces);
        *p = 0;
        gpu_text(8, SCREEN_H - 16, 0x90F090u, line);
        gpu_end_frame();
    }
    return 0;
}
