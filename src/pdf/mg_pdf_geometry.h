// Conversions between the pane geometry's doubles and the whole unsigned
// points that positions, sizes and journal lines use.
#pragma once

#include <cmath>
#include <cstdint>

// A coordinate as a whole unsigned number of points: truncated, and 0 for
// anything below 0 (a negative double converted to an unsigned type is
// undefined, and would otherwise come out as a huge position).
inline uint64_t ToWholePoints(double value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// The same rounded up: a pane grown to hold `value` holds all of it.
inline uint64_t ToWholePointsUp(double value) { return ToWholePoints(std::ceil(value)); }
