// Pictures the toolkit decodes: the pixels of a PNG icon, as the window host takes them.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nalvo::platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // red, green, blue, alpha per pixel, rows top to bottom
};

// Decodes PNG bytes of 8-bit RGB or RGBA into RGBA pixels (opaque where the file has no alpha).
// The decoder's own text on failure.
[[nodiscard]] core::Result<RgbaImage> decode_icon_png(std::string_view bytes);

}  // namespace nalvo::platform
