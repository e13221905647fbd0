/*
 * Builds a fresh pad mapping table by copying a constant list of masks, key names and d-pad bits,
 * leaving the sources for others to fill.
 */
#include "frontend/button_map.h"

PsxButtonMapTable psx_button_map_rows()
{
    struct Row {
        uint16_t mask;
        const char* name;
        uint16_t dpad;
    };
    // Stick rows have mask 0. A left-stick row instead repeats the bit of its d-pad row, so ls_up
    // carries 0x0010 like up; right-stick rows carry no bit at all.
    static const Row kRows[kPsxButtonMapRows] = {
        {0x0010, "up", 0},        {0x0040, "down", 0},       {0x0080, "left", 0},
        {0x0020, "right", 0},     {0x4000, "cross", 0},      {0x2000, "circle", 0},
        {0x8000, "square", 0},    {0x1000, "triangle", 0},   {0x0400, "l1", 0},
        {0x0800, "r1", 0},        {0x0100, "l2", 0},         {0x0200, "r2", 0},
        {0x0002, "l3", 0},        {0x0004, "r3", 0},         {0x0008, "start", 0},
        {0x0001, "select", 0},    {0, "ls_up", 0x0010},      {0, "ls_down", 0x0040},
        {0, "ls_left", 0x0080},   {0, "ls_right", 0x0020},   {0, "rs_up", 0},
        {0, "rs_down", 0},        {0, "rs_left", 0},         {0, "rs_right", 0},
    };
    PsxButtonMapTable t;
    for (int i = 0; i < kPsxButtonMapRows; ++i) {
        t[i].mask = kRows[i].mask;
        t[i].name = kRows[i].name;
        t[i].dpad_mask = kRows[i].dpad;
    }
    return t;
}
