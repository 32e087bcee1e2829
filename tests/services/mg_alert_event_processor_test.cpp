#include <gtest/gtest.h>

#include "core/mg_memcallback.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_alert_settings.h"

// The alert processor owns the emergency memory reserve: it exists from its
// class set-up until its finalisation, and a second set-up changes nothing.
TEST(AlertEventProcessor, ClassInitHoldsTheMemoryReserveUntilClassFini) {
    ASSERT_TRUE(AlertEventProcessor::ClassInit());
    uint64_t reserve = GetMemoryReserveFootprint();
    EXPECT_GE(reserve, kReservedMemoryDefault);
    EXPECT_TRUE(AlertEventProcessor::ClassInit());
    EXPECT_EQ(GetMemoryReserveFootprint(), reserve);

    AlertEventProcessor::ClassFini();
    EXPECT_EQ(GetMemoryReserveFootprint(), 0u);
    AlertEventProcessor::ClassFini();  // tolerated without a set-up
}
