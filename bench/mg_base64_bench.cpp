// Base64 of mail-attachment sized inputs, and the wildcard matcher on
// typical log-source patterns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/mg_base64.h"
#include "core/mg_utility.h"

static void BM_Base64EncodeMime(benchmark::State& state) {
    std::string input(size_t(state.range(0)), '\0');
    // 131 is odd, so each run of 256 bytes holds every byte value once; i = 2 gives 262, stored as
    // 6.
    for (size_t i = 0; i < input.size(); ++i) input[i] = char(i * 131);
    for (auto _ : state) {
        char* text = Base64EncodeMime(input.data(), input.size());
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EncodeMime)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

static void BM_Base64Decode(benchmark::State& state) {
    std::string input(size_t(state.range(0)), 'x');
    // Encoded once before the loop, so only decoding and the release of its result are timed.
    char* text = Base64Encode(input.data(), input.size());
    size_t length = 0;
    for (auto _ : state) {
        // Twice the input size exceeds both the decoded bytes and their Base64 text, about 4/3 of
        // the input.
        char* bytes = Base64Decode(text, input.size() * 2, &length);
        benchmark::DoNotOptimize(bytes);
        free(bytes);
    }
    free(text);
    // Counts decoded bytes, not the longer text read.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);

static void BM_WildcardMatch(benchmark::State& state) {
    const std::string text(200, 'a');
    for (auto _ : state) {
        // The text has no 'b', so this cannot match and every way to place the stars has to be
        // ruled out.
        benchmark::DoNotOptimize(WildcardMatch("*a*a*a*b", text.c_str(), false));
        benchmark::DoNotOptimize(WildcardMatch("proxy-?1-*.example", "proxy-01-east.example", false));
    }
}
BENCHMARK(BM_WildcardMatch);

BENCHMARK_MAIN();
