// String bag: appending texts of a typical URL-path length through the
// write buffer, and reading them back in file order through a reader's
// block, as a detail report does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_strings.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kHour = 480008;
constexpr int32_t kBufferSize = 65536;
constexpr int kTexts = 100000;

// A database below a temporary directory with the day directory of kHour.
struct BenchDatabase {
    // The handle, type and directories are set before the context is built on the profile, and the
    // day directory is created before a benchmark opens a bag.
    BenchDatabase() {
        profile.handle = "bench";
        profile.type = DBT_V9_2;
        profile.SetDirectories(dir.path().c_str());
        context = std::make_unique<ProfileContext>(&profile);
        context->CopyProfileIdentity();
        std::filesystem::create_directories(profile.mainPath + std::to_string(DayOfHour(kHour)));
    }
    // Must name the same file that OpenStringBag uses for kHour. Removing a file that does not
    // exist is not an error, so a mismatch would go unnoticed and texts would pile up across
    // iterations.
    std::string BagPath() const {
        return profile.mainPath + std::to_string(DayOfHour(kHour)) + "/" +
               std::to_string(HourOfDay(kHour)) + ".bag";
    }
    // Members are destroyed in reverse order: the context goes before the profile whose address it
    // was given, and the directory goes last.
    TempDir dir{"mg_bench_"};
    Profile profile;
    std::unique_ptr<ProfileContext> context;
};

// Every i gives a different text, 34 to 38 bytes long for 0 to 99999.
std::string Text(int i) { return "/images/catalogue/item-" + std::to_string(i) + "/thumb.png"; }

}  // namespace

static void BM_StringToOffset(benchmark::State& state) {
    BenchDatabase db;
    int64_t bytes = 0;
    for (auto _ : state) {
        // Removing the old file, opening the bag and building the texts stay outside the timing.
        state.PauseTiming();
        std::filesystem::remove(db.BagPath());
        StringBag* bag = nullptr;
        if (OpenStringBag(&bag, db.context.get(), kHour, false, kBufferSize) != RC_SUCCESS) {
            state.SkipWithError("OpenStringBag failed");
            break;
        }
        std::vector<std::string> texts;
        for (int i = 0; i < kTexts; ++i) texts.push_back(Text(i));
        state.ResumeTiming();
        int error = 0;
        for (const std::string& text : texts) {
            benchmark::DoNotOptimize(
                StringToOffset(bag, text.data(), uint32_t(text.size()), &error));
            // Counts one byte beyond the length, so the text for item 7 adds 34 + 1 = 35.
            bytes += int64_t(text.size()) + 1;
        }
        // The close runs with the timer on, so work left until then is included.
        CloseStringBag(bag);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTexts);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StringToOffset)->Unit(benchmark::kMillisecond);

static void BM_OffsetToString(benchmark::State& state) {
    BenchDatabase db;
    StringBag* bag = nullptr;
    OpenStringBag(&bag, db.context.get(), kHour, false, kBufferSize);
    // Kept in append order, which makes the read loop follow file order.
    std::vector<uint32_t> offsets;
    int error = 0;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = Text(i);
        offsets.push_back(StringToOffset(bag, text.data(), uint32_t(text.size()), &error));
    }
    // Writing ends before the reader starts.
    CloseStringBag(bag);
    // One reader serves all iterations, so each new pass jumps from the last offset back to the
    // first.
    StringBagReader reader;
    InitStringBagReader(&reader);
    for (auto _ : state) {
        uint32_t length = 0;
        for (uint32_t offset : offsets)
            benchmark::DoNotOptimize(
                OffsetToString(db.context.get(), &reader, kHour, offset, &length, false));
    }
    CloseStringBagReader(&reader);
    state.SetItemsProcessed(int64_t(state.iterations()) * kTexts);
}
BENCHMARK(BM_OffsetToString)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
