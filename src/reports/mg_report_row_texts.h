// The texts of one output row as the report phases hand it to the writer:
// an array of texts and an array of numeric flags, every text written after
// the previous one into one buffer of kReportRowTextSize bytes.
//
// A text that does not fit is cut, at a UTF-8 character boundary, and every
// later text of the row is empty with flag 0: a row never writes past its
// buffer. One object per running phase (it is large: allocate it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "reports/mg_reports.h"

// Bytes the texts of one output row share, terminators included.
constexpr size_t kReportRowTextSize = 32767;

class ReportRowTexts {
public:
    void Clear() {
        m_used = 0;
        m_count = 0;
        m_full = false;
    }

    // Adds the text `write(out, room)` writes (returning its length).
    template <typename Fn>
    void Put(uint8_t numeric, Fn&& write) {
        if (m_count >= kMaxTexts) return;
        const size_t room = kReportRowTextSize - m_used;
        if (m_full || room < 2) {
            m_full = true;
            m_texts[m_count] = "";
            m_numeric[m_count++] = 0;
            return;
        }
        char* out = m_buffer + m_used;
        size_t length = std::min(write(out, room), room - 1);
        out[length] = '\0';
        if (length + 1 >= room) {
            length = CutToCharacter(out, length);
            m_full = true;
        }
        m_texts[m_count] = out;
        m_numeric[m_count++] = numeric;
        m_used += length + 1;
    }

    void Add(const char* text, uint8_t numeric) {
        Put(numeric, [&](char* out, size_t room) {
            return size_t(snprintf(out, room, "%s", text));
        });
    }

    int Count() const { return m_count; }
    const char* const* Texts() const { return m_texts; }
    const uint8_t* Numeric() const { return m_numeric; }

private:
    static constexpr int kMaxTexts = kReportMaxColumns + 1;

    // Drops the bytes of a UTF-8 character that the cut left incomplete.
    static size_t CutToCharacter(char* text, size_t length) {
        size_t start = length;
        while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
        if (start == 0) return length;
        const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
        if (lead < 0xC0) return length;  // ASCII: nothing was split
        const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (length - (start - 1) < needed) {
            length = start - 1;
            text[length] = '\0';
        }
        return length;
    }

    char m_buffer[kReportRowTextSize];
    const char* m_texts[kMaxTexts] = {};
    uint8_t m_numeric[kMaxTexts] = {};
    size_t m_used = 0;
    int m_count = 0;
    bool m_full = false;
};
