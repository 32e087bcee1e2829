// The PDF writer (format 3) belongs to the PDF subsystem, which is built
// above the report engine: it installs a factory for its writer at
// start-up, and CreateReportOutput makes PDF writers through it. Without a
// factory (a program or test that leaves the PDF subsystem out) no PDF
// writer is made, so a PDF report is refused at its claim instead of
// pretending to produce a file.
#pragma once

class cOutput;

// Makes a new PDF writer, owned by the caller; null when memory runs out.
typedef cOutput* (*PdfWriterFactoryFn)();

// Installs the factory (null removes it). Call at start-up, before reports
// run, and again with null at shutdown.
void Output_SetPdfWriterFactory(PdfWriterFactoryFn factory);
// A new PDF writer, or null without a factory (journalled) or memory.
cOutput* CreatePdfOutput();
