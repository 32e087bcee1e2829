// JPEG fixtures for the PDF tests, made at test time by the real encoder
// (cjpeg) from solid-colour PPM and PGM images the test writes, and the
// byte edits that make the files cjpeg itself never writes.
#pragma once

#include <cstdint>
#include <string>

#include "support/shell.h"
#include "support/temp_dir.h"

struct JpegColour {
    unsigned char r, g, b;
};

// `dir`/`name` made by cjpeg (with `options`, e.g. "-progressive") from a
// width x height image of one colour: grayscale (PGM, from r) or RGB (PPM).
// Returns the path, or "" when cjpeg failed.
inline std::string MakeJpeg(const std::string& dir, const std::string& name, int width, int height,
                            JpegColour colour, bool gray, const std::string& options = "") {
    const std::string source = dir + "/" + name + (gray ? ".pgm" : ".ppm");
    std::string image = std::string(gray ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                        std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        image += static_cast<char>(colour.r);
        if (!gray) {
            image += static_cast<char>(colour.g);
            image += static_cast<char>(colour.b);
        }
    }
    WriteFile(source, image);
    const std::string out = dir + "/" + name;
    const std::string status = Shell("cjpeg " + options + " -outfile " + out + " " + source + " 2>&1; echo $?");
    return status == "0\n" ? out : "";
}

// Sets the JFIF density fields (dots per inch) of a JPEG file's bytes.
inline void SetJfifDensity(std::string* jpeg, unsigned x, unsigned y) {
    (*jpeg)[13] = 1;  // units: dots per inch
    (*jpeg)[14] = static_cast<char>(x >> 8);
    (*jpeg)[15] = static_cast<char>(x & 0xFF);
    (*jpeg)[16] = static_cast<char>(y >> 8);
    (*jpeg)[17] = static_cast<char>(y & 0xFF);
}

// The offset of the first segment with `marker` (the byte after 0xFF) in a
// well-formed JPEG, walking the segments from SOI; npos when none.
inline size_t JpegSegmentOffset(const std::string& jpeg, unsigned char marker) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    for (size_t pos = 2; pos + 4 <= jpeg.size() && byte(pos) == 0xFF;) {
        if (byte(pos + 1) == marker) return pos;
        if (byte(pos + 1) == 0xDA) break;
        pos += 2 + ((byte(pos + 2) << 8) | byte(pos + 3));
    }
    return std::string::npos;
}
