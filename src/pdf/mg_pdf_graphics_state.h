// Transparency states: an ExtGState dictionary with a fill alpha (/ca) and
// a stroke alpha (/CA), selected in content streams by its name egs<n>.
#pragma once

#include <cstdint>
#include <string>

#include "pdf/mg_pdf_data_writer.h"

class PDFExtGraphicsState {
public:
    virtual ~PDFExtGraphicsState() = default;
    // Set by the caller after creation; 0 (fully transparent) until then.
    double m_dStrokeAlpha = 0;
    double m_dFillAlpha = 0;
};

class PDFExtGraphicsStateImpl : public PDFExtGraphicsState, public PDFDataWriter {
public:
    // A new state named egs<index>: 0, or -201.
    static int getInstance(uint64_t objectNumber, uint64_t index, PDFExtGraphicsStateImpl** state);

    uint64_t getObjectNumber() override { return m_nObject; }
    int writeData(OutputStream* file) override;
    const std::string& getResourceName() const { return m_sName; }

private:
    PDFExtGraphicsStateImpl(uint64_t objectNumber, uint64_t index);
    uint64_t m_nObject;
    std::string m_sName;
};
