#include "tests/kit/png.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace qtest {

Rgba8Image read_png(const std::string& path)
{
    Rgba8Image img;
    int channels = 0;
    unsigned char* px = stbi_load(path.c_str(), &img.width, &img.height, &channels, 4);
    if (!px) {
        ADD_FAILURE() << "cannot read " << path << ": " << stbi_failure_reason();
        img.width = img.height = 0;
        return img;
    }
    img.rgba.assign(px, px + (size_t)img.width * img.height * 4);
    stbi_image_free(px);
    return img;
}

}  // namespace qtest
