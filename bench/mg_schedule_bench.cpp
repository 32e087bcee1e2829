// The schedule calendar and the scheduler's scan over a large schedule.
//
// The schedule holds 10,000 events of mixed kinds, under TZ=Europe/Berlin:
// interval forms (minute, hour, day, designated weekday, month) whose
// frequency.start lies a year back, and fixed-time day, weekday, month and
// year lists.
//
// BM_GetNextRunTime: events per second through Scheduler::GetNextRunTime
// from the year-old start (the interval forms walk a year of slots).
// BM_ScanNothingDue: one full ScanScheduleEvents pass in which no event is
// due; the pass holds the settings-tree lock from its first event to its
// last (nothing is started afterwards), so its time is the lock hold.
// Target: at least 10,000 events per second for both.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "services/mg_schedule.h"
#include "settings/mg_cfg_node.h"

namespace {

constexpr int kEvents = 10000;
constexpr int64_t kYear = 365 * 86400;

struct Schedule {
    CfgNode* root = nullptr;
    CfgNode* schedule = nullptr;
    int64_t now = 0;
};

// Adds one event of kind i % 9 below `schedule`.
void AddEvent(CfgNode* schedule, int i, int64_t start) {
    CfgNode* event = schedule->AddNode(("event" + std::to_string(i)).c_str(), "");
    event->AddNode("type", "cleanup_webapi");
    event->AddNode("enabled", "true");
    CfgNode* f = event->AddNode("frequency", "");
    f->AddNode("start", start + i);
    switch (i % 9) {
    case 0:
        f->AddNode("type", "minute");
        f->AddNode("every", "1");
        break;
    case 1:
        f->AddNode("type", "hour");
        f->AddNode("every", "3");
        break;
    case 2:
        f->AddNode("type", "day");
        f->AddNode("every", "1");
        break;
    case 3:
        f->AddNode("type", "dayOfWeek");
        f->AddNode("every", "2");
        break;
    case 4:
        f->AddNode("type", "month");
        f->AddNode("every", "1");
        break;
    case 5:
        f->AddNode("type", "day");
        f->SetChildValue("hour.0", "2");
        f->SetChildValue("hour.1", "14");
        f->SetChildValue("minute.0", "10");
        break;
    case 6:
        f->AddNode("type", "dayOfWeek");
        f->SetChildValue("dayOfWeek.0", "1");
        f->SetChildValue("dayOfWeek.1", "3");
        f->SetChildValue("dayOfWeek.2", "5");
        f->SetChildValue("hour.0", "9");
        f->SetChildValue("minute.0", "0");
        break;
    case 7:
        f->AddNode("type", "month");
        f->SetChildValue("day.0", "1");
        f->SetChildValue("day.1", "15");
        f->SetChildValue("day.2", "-1");
        f->SetChildValue("hour.0", "6");
        f->SetChildValue("minute.0", "0");
        break;
    default:
        f->AddNode("type", "year");
        f->SetChildValue("month.0", "1");
        f->SetChildValue("month.1", "7");
        f->SetChildValue("day.0", "-1");
        f->SetChildValue("hour.0", "23");
        f->SetChildValue("minute.0", "30");
        break;
    }
}

Schedule& TheSchedule() {
    static Schedule s = [] {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        g_journalLevel = JL_ALW;
        Schedule made;
        made.now = int64_t(time(nullptr));
        made.root = new CfgNode("settings", "");
        made.root->CreateTreeLock();
        made.schedule = made.root->AddNode(kScheduleNode, "");
        for (int i = 0; i < kEvents; ++i) AddEvent(made.schedule, i, made.now - kYear);
        CfgTree::sm_settingsTree = made.root;
        GlobalContext::SetMasterClock(made.now);
        return made;
    }();
    return s;
}

void BM_GetNextRunTime(benchmark::State& state) {
    Schedule& s = TheSchedule();
    std::vector<CfgNode*> events;
    int index = 0;
    for (CfgNode* e = s.schedule->GetFirstChild(index); e; e = s.schedule->GetNextChild(index))
        events.push_back(e);
    int64_t computed = 0;
    for (auto _ : state) {
        ScopedTreeLock lock(s.root);
        for (CfgNode* e : events) {
            if (CfgNode* next = e->FindChild("next_run_time")) CfgNode::DeleteNode(&next);
            benchmark::DoNotOptimize(Scheduler::GetNextRunTime(e, s.now));
        }
        computed += int64_t(events.size());
    }
    state.SetItemsProcessed(computed);
}
BENCHMARK(BM_GetNextRunTime)->Unit(benchmark::kMillisecond);

void BM_ScanNothingDue(benchmark::State& state) {
    Schedule& s = TheSchedule();
    {
        ScopedTreeLock lock(s.root);
        int index = 0;
        for (CfgNode* e = s.schedule->GetFirstChild(index); e; e = s.schedule->GetNextChild(index))
            e->SetChildValue("next_run_time", s.now + 3600);
    }
    int64_t scanned = 0;
    double longestMs = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Scheduler::ScanScheduleEvents());
        const std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - begin;
        longestMs = std::max(longestMs, held.count());
        scanned += kEvents;
    }
    state.SetItemsProcessed(scanned);
    state.counters["lock_held_max_ms"] = longestMs;
}
BENCHMARK(BM_ScanNothingDue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
