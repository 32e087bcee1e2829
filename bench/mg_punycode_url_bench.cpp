// Punycode host names: one host decoded for a report cell, one encoded for
// a report filter.
#include <benchmark/benchmark.h>

#include "logdb/mg_punycode_url.h"

static void BM_DecodePunycodeHost(benchmark::State& state) {
    // The library is loaded before the timed loop, so loading is not measured. After SkipWithError
    // the loop body does not run, and no decode is attempted.
    if (!LoadLibIDNLibrary()) state.SkipWithError("no libidn");
    char out[kPunycodeHostBufferSize];
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodePunycodeHost("www.xn--bcher-kva.xn--fiqs8s", out, sizeof out));
    // One host is handled per iteration, so the rate reads as hosts per second.
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodePunycodeHost);

static void BM_EncodePunycodeHost(benchmark::State& state) {
    if (!LoadLibIDNLibrary()) state.SkipWithError("no libidn");
    // The buffer is reused by every pass.
    char out[kPunycodeHostBufferSize];
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodePunycodeHost("www.bücher.中国", out, sizeof out));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EncodePunycodeHost);

BENCHMARK_MAIN();
