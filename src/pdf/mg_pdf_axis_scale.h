// The value axis of a grid chart: from the largest value a chart shows to
// the value printed at its top and the value step between its five
// gridlines, and the texts of the gridline labels.
#pragma once

#include <cstddef>
#include <cstdint>

// Labels of ticks below this are printed with two decimals, others as
// whole numbers.
constexpr double kAxisDecimalTickLimit = 4;
// The value axis stands this much above a value that is not a round
// number, so the tallest column ends below the top gridline.
constexpr double kAxisHeadroom = 1.125;

struct AxisScale {
    double top;     // the value printed to size the left margin
    double tick;    // value difference between neighbouring gridlines
    bool headroom;  // the top gridline lies one gridline gap below the top
};

// The scale for a largest value `maxValue` (already raised from 0 to 0.01
// by the caller). A power of the base (1 or 10) is shown exactly; anything
// else is rounded up by tenths of the power below it, plus headroom.
AxisScale ComputeAxisScale(double maxValue);

// `value` truncated toward zero, held inside the 64-bit range (a value
// past it, infinite or not a number would make the conversion undefined).
int64_t TruncateToInt64(double value);

// The label of `value` on an axis of `tick`: "%2.2f" below a tick of 4,
// else the truncated whole number. Returns the number of characters
// written (as snprintf).
int FormatAxisValue(char* buffer, size_t size, double value, double tick);
