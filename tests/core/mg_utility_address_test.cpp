/*
 * Checks the conversions between dotted IPv4 text and 32-bit numbers whose highest byte is the
 * first octet. Parsing is tested with and without a network prefix, then formatting is fed back
 * into parsing. Output variables are filled with marker values first, so the tables also fix what
 * a failed call writes and what it leaves alone.
 */
#include "core/mg_utility.h"

#include <gtest/gtest.h>

namespace {

TEST(IPv4, ParseAddress) {
    struct Case {
        const char* text;
        int rc;
        uint32_t address;
    };
    // Octets are joined by OR, not by addition: 300 is 0x12C, and its upper 0x01 disappears into
    // the 0x03 above it, giving 0x032C where a sum would give 0x042C. Leading zeros do not mean
    // octal, so "010" is 10.
    const Case kCases[] = {
        {"10.1.2.3", 0, 0x0A010203u},
        {"255.255.255.255", 0, 0xFFFFFFFFu},
        {"0.0.0.0", 0, 0},
        {"192.168.0.1/24", 0, 0xC0A80001u},  // the rest of the text is not read
        {"1.2.3.300", 0, 0x0102032Cu},       // no range test: 300 spills into the byte above
        {"1.2.3.4567", 0, 0x010213D7u},      // four digits, and
        {" 10.1.2.3", 0, 0x0A010203u},       // a leading blank, read as sscanf's %u does
        {"010.001.2.3", 0, 0x0A010203u},
        {"1..2.3", 1, 0},
        {"1.2.3", 1, 0},
        {"a.b.c.d", 1, 0},
        {"", 1, 0},
        {nullptr, 1, 0},
    };
    for (const auto& c : kCases) {
        // The marker shows that a failed parse stores 0 instead of leaving the old value.
        uint32_t address = 0xDEADBEEFu;
        EXPECT_EQ(ParseIPv4Address(c.text, &address), c.rc) << (c.text ? c.text : "null");
        EXPECT_EQ(address, c.address) << (c.text ? c.text : "null");
    }
}

TEST(IPv4, ParseNetwork) {
    struct Case {
        const char* text;
        int rc;
        uint32_t address;
        uint32_t mask;
    };
    const uint32_t kKept = 0x12345678u;  // the mask's value before the call
    const Case kCases[] = {
        {"10.1.2.3/8", 0, 0x0A000000u, 0xFF000000u},
        {"10.1.2.3", 0, 0x0A010203u, 0xFFFFFFFFu},
        {"10.1.2.3/32", 0, 0x0A010203u, 0xFFFFFFFFu},
        {"10.1.2.3/0", 0, 0, 0},
        {"10.1.2.3/20", 0, 0x0A010000u, 0xFFFFF000u},
        {"10.1.2.3/33", 1, 0x0A010203u, 0xFFFFFFFFu},
        {"10.1.2.3/", 1, 0x0A010203u, 0xFFFFFFFFu},
        {"10.1.2.3/x", 1, 0x0A010203u, 0xFFFFFFFFu},
        {"10.1.2/8", 1, 0, kKept},
        {nullptr, 1, 0, 0},
    };
    for (const auto& c : kCases) {
        uint32_t address = 0xDEADBEEFu, mask = kKept;
        EXPECT_EQ(ParseIPv4Network(c.text, &address, &mask), c.rc) << (c.text ? c.text : "null");
        EXPECT_EQ(address, c.address) << (c.text ? c.text : "null");
        EXPECT_EQ(mask, c.mask) << (c.text ? c.text : "null");
    }
}

TEST(IPv4, FormatRoundTrips) {
    char buffer[kIPv4TextSize];
    EXPECT_STREQ(FormatIPv4Address(0x0A010203u, buffer), "10.1.2.3");
    EXPECT_STREQ(FormatIPv4Address(0xFFFFFFFFu, buffer), "255.255.255.255");
    EXPECT_STREQ(FormatIPv4Address(0, buffer), "0.0.0.0");
    for (uint32_t address : {0x7F000001u, 0xC0A8FE01u, 0x01020304u}) {
        uint32_t back = 0;
        EXPECT_EQ(ParseIPv4Address(FormatIPv4Address(address, buffer), &back), 0);
        EXPECT_EQ(back, address);
    }
}

}  // namespace
