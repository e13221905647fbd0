// The software back end on a VRAM of the test's own, called directly.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/sw_backend.h"

class SwTest : public ::testing::Test {
protected:
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);

    void SetUp() override { use_scale(1); }
    void TearDown() override { sw_renderer_set_scale(1); }
    void use_scale(int s)
    {
        sw_renderer_set_scale(s);
        sw_renderer_init(vram.data());
    }
    uint16_t& at(int x, int y) { return vram[static_cast<size_t>(y) * 1024 + x]; }
    // A pixel of the high-resolution surface.
    static uint16_t hr(int x, int y)
    {
        int w = 0, h = 0;
        const uint16_t* s = sw_hires_surface(&w, &h);
        return s ? s[static_cast<size_t>(y) * w + x] : 0;
    }
    // A w x h area as text, '#' where the pixel is not 0, '.' where it is.
    std::vector<std::string> picture(int x0, int y0, int w, int h, bool hires = false)
    {
        std::vector<std::string> rows;
        for (int y = y0; y < y0 + h; ++y) {
            std::string r;
            for (int x = x0; x < x0 + w; ++x) r += (hires ? hr(x, y) : at(x, y)) ? '#' : '.';
            rows.push_back(r);
        }
        return rows;
    }
    int count_set(bool hires = false)
    {
        int n = 0;
        if (!hires) {
            for (uint16_t p : vram) n += p != 0;
            return n;
        }
        int w = 0, h = 0;
        const uint16_t* s = sw_hires_surface(&w, &h);
        for (int64_t i = 0; s && i < int64_t(w) * h; ++i) n += s[i] != 0;
        return n;
    }
};

using Picture = std::vector<std::string>;
