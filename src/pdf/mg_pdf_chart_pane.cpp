/*
 * Fetches the transparency state a grid chart pane draws its filled shapes with; if the report
 * gives none, the pointer stays null and isValid fails.
 */
#include "pdf/mg_pdf_chart_pane.h"

#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

PDFGridChartPane::PDFGridChartPane(PDFReport* report, uint64_t width) : PDFChartPane(report, width) {
    if (report->getExtGraphicsState(&m_pGraphicsState) != PDF_OK) {
        m_pGraphicsState = nullptr;
        return;
    }
    m_pGraphicsState->m_dFillAlpha = kChartFillOpacity;
    m_pGraphicsState->m_dStrokeAlpha = kChartStrokeOpacity;
}
