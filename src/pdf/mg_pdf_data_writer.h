// An object of a PDF document that is written at the end (fonts, images,
// transparency states, shadings, CMaps, page objects): the document keeps
// them in creation order and writes each once when it is finished.
#pragma once

#include <cstdint>

class OutputStream;

class PDFDataWriter {
public:
    virtual ~PDFDataWriter() = default;
    // The number of the object (the first one when it writes several).
    virtual uint64_t getObjectNumber() = 0;
    // Writes the object(s) into the document's file stream: 0 or an error.
    virtual int writeData(OutputStream* file) = 0;
};
