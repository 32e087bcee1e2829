// Task engine throughput and wake latency.
//
// BM_Phases: phases per second through the engine (claim, call, apply the
// result) with empty phases, with 1 worker and with one worker per core.
// With 1 worker the time per phase is the engine's own cost.
//
// BM_WakeLatency: time from a socket becoming readable to its task's phase
// running (master thread poll, slot made ready, worker woken, claim), both
// while the workers are still passing and after they went to sleep.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/task_engine_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBenchTasks = 64;
constexpr int kPhasesPerBenchTask = 2000;

struct Counter {
    std::atomic<int> left{0};
};
std::atomic<int> g_tasksLeft{0};

template <PhaseResult kResult>
PhaseResult EmptyPhase(VMTTask* task) {
    auto* counter = static_cast<Counter*>(task->data);
    if (counter->left.fetch_sub(1, std::memory_order_relaxed) > 1) return kResult;
    g_tasksLeft.fetch_sub(1, std::memory_order_release);
    return PR_DONE;
}

void BM_Phases(benchmark::State& state) {
    const int workers = int(state.range(0));
    const bool yield = state.range(1) != 0;
    EngineHarness engine(false);
    if (!engine.Start(workers)) {
        state.SkipWithError("engine did not start");
        return;
    }
    std::vector<Counter> counters(kBenchTasks);
    int64_t phases = 0;
    for (auto _ : state) {
        g_tasksLeft.store(kBenchTasks);
        for (Counter& c : counters) {
            c.left.store(kPhasesPerBenchTask);
            CreateReportSortTask("EmptyPhase", yield ? &EmptyPhase<PR_YIELD> : &EmptyPhase<PR_RUN_AGAIN>,
                                 &c);
        }
        TaskEngine_WakeWorkers(workers);
        while (g_tasksLeft.load(std::memory_order_acquire) > 0) std::this_thread::yield();
        phases += int64_t(kBenchTasks) * kPhasesPerBenchTask;
    }
    state.SetItemsProcessed(phases);
    state.counters["ns_per_phase"] = benchmark::Counter(
        double(phases), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(yield ? "yield" : "run again") + ", " + std::to_string(workers) +
                   " worker(s)");
    engine.Stop();
}

// ---------------------------------------------------------------------------

struct Probe : LogSourceTaskLink {
    MgxSocket readSide = MGX_INVALID_SOCKET;
    std::atomic<int64_t> ranAt{0};  // steady clock, ns
    std::atomic<int> runs{0};
};

PhaseResult ProbePhase(VMTTask* task) {
    auto* probe = static_cast<Probe*>(static_cast<LogSourceTaskLink*>(task->data));
    if (TaskEngine_IsShuttingDown()) {
        task->socket = MGX_INVALID_SOCKET;
        return PR_DONE;
    }
    char buffer[16];
    while (recv(probe->readSide, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    probe->ranAt.store(Clock::now().time_since_epoch().count());
    probe->runs.fetch_add(1);
    task->socket = probe->readSide;
    task->dueTime.store(GlobalContext::GetMasterClock() + 3600);
    return PR_WAIT_READABLE;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

void BM_WakeLatency(benchmark::State& state) {
    const int workers = int(state.range(0));
    const bool asleep = state.range(1) != 0;
    EngineHarness engine(false);
    TaskIngestHooks hooks;
    hooks.phasedLogSource = &ProbePhase;
    TaskEngine_RegisterIngestHooks(hooks);
    if (!engine.Start(workers)) {
        state.SkipWithError("engine did not start");
        return;
    }
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    Probe probe;
    probe.kind = TK_FTP_SOURCE;
    probe.readSide = pair[0];
    CreateLogSourceTask(&probe);
    // The first run comes with the next timer pass.
    while (probe.runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int samples = asleep ? 25 : 2000;
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < samples; ++i) {
            // Asleep: past the workers' 50 idle passes, on the worker event.
            std::this_thread::sleep_for(std::chrono::microseconds(asleep ? 80000 : 200));
            int before = probe.runs.load();
            int64_t sent = Clock::now().time_since_epoch().count();
            send(pair[1], "x", 1, MSG_NOSIGNAL);
            while (probe.runs.load() == before) std::this_thread::yield();
            micros.push_back(double(probe.ranAt.load() - sent) / 1000.0);
        }
    }
    state.counters["median_us"] = Percentile(micros, 0.5);
    state.counters["p99_us"] = Percentile(micros, 0.99);
    state.SetLabel(std::string(asleep ? "workers asleep" : "workers passing") + ", " +
                   std::to_string(workers) + " worker(s)");
    engine.Stop();
    MgxSocket_close(pair[0]);
    MgxSocket_close(pair[1]);
}

int Cores() {
    uint32_t cores = 1;
    MgxSystem_GetProcessorCount(&cores);
    return int(std::min<uint32_t>(cores, kMaxTaskWorkers));
}

void PhaseArgs(benchmark::internal::Benchmark* b) {
    // "Run again" is throttled by design (never counts as work); yield is
    // the result that measures the engine.
    b->Args({1, 1});
    b->Args({Cores(), 1});
}

void LatencyArgs(benchmark::internal::Benchmark* b) {
    for (int asleep : {0, 1}) {
        b->Args({1, asleep});
        b->Args({Cores(), asleep});
    }
}

}  // namespace

BENCHMARK(BM_Phases)->Apply(PhaseArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WakeLatency)->Apply(LatencyArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_journalLevel = -1;  // the start-up entries would only clutter the figures
    MgxSocket_StartupNetworking();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
