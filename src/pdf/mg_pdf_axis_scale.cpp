#include "pdf/mg_pdf_axis_scale.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

AxisScale ComputeAxisScale(double maxValue) {
    const double base = maxValue < 10 ? 1 : 10;
    AxisScale scale{maxValue < 10 ? maxValue : 10, 0, false};
    // q: the largest base x 10^k below the value (the base itself when the
    // value does not exceed it).
    double q = base, p = base;
    while (maxValue > p) {
        q = p;
        p *= 10;
    }
    if (maxValue != q) {
        scale.headroom = true;
        const double step = q / 10;
        while (maxValue > q && q * kAxisHeadroom <= maxValue) q += step;
        scale.top = q * kAxisHeadroom;
    }
    scale.tick = q * 0.25;
    return scale;
}

int64_t TruncateToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; anything at or past it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return INT64_MAX;
    if (value <= -kLimit) return INT64_MIN;
    return static_cast<int64_t>(value);
}

int FormatAxisValue(char* buffer, size_t size, double value, double tick) {
    if (tick < kAxisDecimalTickLimit) return snprintf(buffer, size, "%2.2f", value);
    return snprintf(buffer, size, "%" PRId64, TruncateToInt64(value));
}
