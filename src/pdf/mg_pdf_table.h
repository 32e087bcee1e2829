// Tables: the rows of a report drawn inside a fixed-size pane of one page.
//
// Columns are either leading columns, drawn at the left across the full
// height of every row, or belong to a band: one line of columns to the
// right of the leading columns. Bands are stacked from top to bottom inside
// every row and inside the header. One band and no leading columns is an
// ordinary table.
//
// Page protocol, as every user runs it: add the columns; set the table's
// height to the room in the page body and place it; flushRows (header,
// cursor under it); renderRows per row. On -206: start the next page,
// clearContent, flushRows (the header is drawn from the measurements
// already made), set shortenToFit, offer the row again, clear
// shortenToFit. A row that does not fit even then (shortenToFit set, first
// row of the page) answers -205, so that no user adds pages forever.
//
// The header sizes its columns so that every name fits without breaking
// inside a word, widening the narrowest columns and splitting a band in two
// when that keeps failing. A name that still does not fit alone in its band
// is broken inside the word instead; a leading column is widened once per
// page and its header drawn tall enough for the broken name meanwhile.
//
// Cells of a row come in the table's column order: the leading columns in
// the order they were added, then band 0, band 1 and so on.
//
// A table belongs to the task that builds its document; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdf/mg_pdf_fixed_size_pane.h"

class PDFFont;
class PDFShadingPattern;

// Font sizes of header names and body cells.
constexpr uint64_t kTableHeaderFontSize = 8;
constexpr uint64_t kTableBodyFontSize = 7;
// Cell texts start this far from the cell's left edge and wrap at the
// column width less twice it.
constexpr double kTableCellInset = 4;
// Room the sort marker takes from a header name, and the width a column
// needs before any name fits (more than these).
constexpr double kTableSortMarkerRoom = 9;
constexpr double kTableMinColumnWidth = 8;
constexpr double kTableMinSortColumnWidth = 17;
// Line ends one cell measurement keeps.
constexpr uint64_t kTableCellBreaks = 1024;
// Failures in a row of one band before the band is split.
constexpr int kTableSplitAfterFailures = 3;
// Band index of a leading column.
constexpr int kTableLeadingBand = -1;

class PDFTableColumn {
public:
    // `name` is copied (the copy is null when memory ran out, journalled).
    // A negative relative width counts as 0.
    PDFTableColumn(const char* name, int relativeWidth, int alignment, int band);
    virtual ~PDFTableColumn();
    PDFTableColumn(const PDFTableColumn&) = delete;
    PDFTableColumn& operator=(const PDFTableColumn&) = delete;

    char* m_pszName;       // owned (malloc); may be null
    int m_nRelativeWidth;  // share of the table width; raised by the header
    double m_dWidth = 0;   // points, a whole number
    int m_nAlignment;      // 1 right-aligns body cells
    int m_nBand;           // kTableLeadingBand or a band index
    // Set when the name cannot fit without a break inside a word however
    // the widths are shared; the header then accepts the break.
    bool m_bBreakAccepted = false;
};

class PDFTable : public PDFFixedSizePane {
public:
    using Band = std::vector<PDFTableColumn*>;

    // A table of `width` x `height` points in `report` (not owned). Test
    // isValid afterwards: false means the table font or the stream is
    // missing (treat as -201).
    PDFTable(PDFReport* report, uint64_t width, uint64_t height);
    ~PDFTable() override;

    bool isValid() override { return m_pTableFont != nullptr && m_pContent != nullptr; }

    // Before the first flushRows: 0, or -201.
    virtual int addColumn(const char* name, int relativeWidth, int alignment, int band);
    // Starts a page: widths, header measurement (first time), header
    // shadings (when none), header drawn, cursor under it, row counter 1.
    // -206 when the header does not fit the pane; -205 when the table is
    // narrower than its leading columns.
    virtual int flushRows();
    // One row under the cursor; the cursor moves to its bottom. `count` may
    // be less than the number of columns (missing cells are empty) or more
    // (the rest is ignored). -206 when it does not fit; -205 when it does
    // not fit as the first row of a page even shortened.
    virtual int renderRows(const char* const* cells, uint64_t count);
    // A full-width row with one centred text; -206 when it does not fit.
    virtual int insertMessageRow(const char* text);
    // Height used from the top, rounded up.
    virtual uint64_t getUsedHeight();

    // Widths from the relative widths (once, until the header widens):
    // 0, or -205 when the leading columns take more than the table width.
    int computeColumnWidths();
    // Empties bands and measurements, then sorts the columns into bands.
    void buildBands();
    void clearBands();
    // Measures the header of one column list (band index, or
    // kTableLeadingBand). *tooNarrow reports a column widened by 1: a
    // band's scan stops there, the leading scan goes on and counts the
    // broken names into the height it draws with on this page.
    int measureHeaderBand(Band& columns, int bandIndex, double* height, bool* tooNarrow);
    int drawHeaderCell(PDFTableColumn* column, int index, PDFShadingPattern* shading, double x, double y,
                       double height);
    int drawCell(const char* text, PDFTableColumn* column, double x, double y, double height);

    // Drops the header shadings, so that flushRows makes new ones (the
    // table moved into a body of another height).
    void clearShadings() { m_vHeaderShadings.clear(); }
    void setShortenToFit(bool shorten) { m_bShortenToFit = shorten; }
    void setSort(int column, int direction) {
        m_nSortColumn = column;
        m_nSortDirection = direction;
    }

    const std::vector<PDFTableColumn*>& getColumns() const { return m_vColumns; }
    const std::vector<Band>& getBands() const { return m_vBands; }
    const Band& getLeadingColumns() const { return m_vLeading; }
    double getHeaderHeight() const { return m_dHeaderHeight; }
    bool isHeaderMeasured() const { return m_bHeaderMeasured; }
    uint64_t getRowCounter() const { return m_nRowCounter; }

protected:
    int createHeaderShadings();
    int drawHeader();
    // Wraps one cell at its column: the number of lines and, with
    // shortenToFit and more than `allowed` lines, the cell cut with "..."
    // to its first `allowed` lines in *shortened (malloc, caller frees).
    int measureCell(const char* text, PDFTableColumn* column, uint64_t allowed, uint64_t* lines, char** shortened);
    int drawRow(const std::vector<const char*>& texts, double rowHeight, const std::vector<double>& bandHeights);
    // The bottom y of band `i` in a header whose top is at the pane's top.
    double bandBottom(size_t i) const;

    int m_nSortColumn = -1;
    int m_nSortDirection = 1;
    Band m_vLeading;             // views of m_vColumns
    std::vector<Band> m_vBands;  // views of m_vColumns
    int m_nHighestBand = 0;
    bool m_bHeaderMeasured = false;
    bool m_bShortenToFit = false;
    bool m_bBandsBuilt = false;
    double m_dHeaderHeight = 0;
    std::vector<double> m_vBandHeaderHeights;
    // Leading columns' shading first (when any), then one per band; owned
    // by the document.
    std::vector<PDFShadingPattern*> m_vHeaderShadings;
    int m_nLastFailedBand = -2;
    int m_nFailureCount = 0;
    std::vector<PDFTableColumn*> m_vColumns;  // owned, in the order added
    uint64_t m_nRowCounter = 1;
    bool m_bWidthsComputed = false;
    PDFFont* m_pTableFont = nullptr;  // body rows; the document's
    PDFFont* m_pBodyFont = nullptr;   // header; the pane's font at construction
};
