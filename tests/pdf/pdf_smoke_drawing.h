// What the smoke program draws on drawing.pdf, shared with the test that
// checks where it landed (points from the page's bottom-left corner).
#pragma once

#include <cstdint>

// The line-break characters of the shipped language file.
inline constexpr char kSmokeLineBreakChars[] = " -/";

// A filled circle.
struct SmokeCircle {
    double x, y, radius;
    double red, green, blue;
};
inline constexpr SmokeCircle kSmokeCircle = {150, 650, 40, 0, 0.6, 0};

// A solid-colour JPEG of size x size pixels drawn into a box of that many
// points with its lower-left corner at (x, y).
struct SmokePicture {
    uint64_t x, y, size;
    unsigned char red, green, blue;  // the gray picture uses red
};
inline constexpr SmokePicture kSmokeColourPicture = {400, 600, 72, 200, 40, 40};
inline constexpr SmokePicture kSmokeGrayPicture = {400, 400, 72, 128, 128, 128};

// A paragraph wrapped at `width` in a fixed-size pane, framed with a title
// and placed at (x, y).
struct SmokeParagraph {
    const char* text;
    uint64_t size, width, height, x, y;
};
inline constexpr SmokeParagraph kSmokeParagraph = {
    "The quick brown fox jumps over the lazy dog and keeps on running through the long grass of the "
    "meadow until the evening comes.",
    12, 260, 150, 50, 100};
