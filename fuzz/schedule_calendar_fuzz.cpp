// The schedule calendar from settings values: the input is settings text
// as a post to the "schedule" loadpath brings it (events, each with
// "next_run_time" and a "frequency" subtree), parsed as the data store
// parses a post, and the calendar computes each event's next run from a
// fixed now, in a zone with daylight saving.
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "services/mg_schedule.h"
#include "settings/mg_cfg_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        fuzz::Quiet();
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        return true;
    }();
    (void)once;
    // The parser reads NUL-terminated text, as a request body is.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<CfgNode> payload(CfgNode::CreateNode("payload", "", nullptr, "schedule"));
    if (!CreateTreeFromBuffer(payload.get(), text.c_str(), text.size())) return 0;
    int i;
    for (CfgNode* event = payload->GetFirstChild(i); event; event = payload->GetNextChild(i))
        FUZZ_CHECK(Scheduler::GetNextRunTime(event, fuzz::kNow) >= 0);
    return 0;
}
