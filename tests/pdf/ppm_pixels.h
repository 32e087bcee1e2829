// Reading rendered pages: the colour of one pixel of a binary PPM file as
// pdftoppm writes them.
#pragma once

#include <cstdio>
#include <string>

struct Rgb {
    int r, g, b;
};

// The pixel at (x, y) of a binary PPM file ("P6"); -1s when outside it.
inline Rgb PixelAt(const std::string& ppm, int x, int y) {
    int width = 0, height = 0, max = 0, consumed = 0;
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed) != 3 || x < 0 || y < 0 ||
        x >= width || y >= height)
        return {-1, -1, -1};
    size_t at = consumed + 1 + (static_cast<size_t>(y) * width + x) * 3;
    if (at + 3 > ppm.size()) return {-1, -1, -1};
    auto byte = [&](size_t i) { return static_cast<unsigned char>(ppm[i]); };
    return {byte(at), byte(at + 1), byte(at + 2)};
}
