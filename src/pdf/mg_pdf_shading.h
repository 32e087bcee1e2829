// Axial shadings: a DeviceRGB colour ramp along the axis from (x0, y0) to
// (x1, y1), not extended beyond either end, painted by its name shptrn<n>.
#pragma once

#include <cstdint>
#include <string>

#include "pdf/mg_pdf_data_writer.h"

class PDFShadingPattern {
public:
    virtual ~PDFShadingPattern() = default;
    // Set by the caller after creation; all 0 until then. Coordinates are
    // those of the content stream that paints the shading; colours 0 to 1.
    double m_dX0 = 0, m_dY0 = 0, m_dX1 = 0, m_dY1 = 0;
    double m_dStartRed = 0, m_dStartGreen = 0, m_dStartBlue = 0;
    double m_dEndRed = 0, m_dEndGreen = 0, m_dEndBlue = 0;
};

class PDFShadingPatternImpl : public PDFShadingPattern, public PDFDataWriter {
public:
    // A new shading named shptrn<index>: 0, or -201.
    static int getInstance(uint64_t objectNumber, uint64_t index, PDFShadingPatternImpl** shading);

    uint64_t getObjectNumber() override { return m_nObject; }
    int writeData(OutputStream* file) override;
    const std::string& getResourceName() const { return m_sName; }

private:
    PDFShadingPatternImpl(uint64_t objectNumber, uint64_t index);
    uint64_t m_nObject;
    std::string m_sName;
};
