// Writes a generated proxy access log (mg_log_generator.h) for the
// end-to-end ingestion benchmark:
//   mg_make_proxy_log <file> <lines> [seed [start time [lines per second]]]
// The start time is in seconds since 1970 (UTC). The same arguments give
// the same bytes on every machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mg_log_generator.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <file> <lines> [seed [start time [lines per second]]]\n", argv[0]);
        return 2;
    }
    const uint64_t lines = strtoull(argv[2], nullptr, 10);
    LogGeneratorOptions options;
    if (argc > 3) options.seed = strtoull(argv[3], nullptr, 10);
    if (argc > 4) options.startTime = strtoll(argv[4], nullptr, 10);
    if (argc > 5) options.linesPerSecond = uint32_t(strtoul(argv[5], nullptr, 10));
    if (options.linesPerSecond == 0) {
        fprintf(stderr, "%s: lines per second must be at least 1\n", argv[0]);
        return 2;
    }
    LogGenerator generator(options);
    FILE* out = fopen(argv[1], "wb");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::string text = generator.Header();
    // Written in slices, so a large log never has to fit in memory at once.
    constexpr uint64_t kSlice = 100000;
    for (uint64_t done = 0; done < lines;) {
        uint64_t n = lines - done < kSlice ? lines - done : kSlice;
        for (uint64_t i = 0; i < n; ++i) generator.AppendLine(text);
        if (fwrite(text.data(), 1, text.size(), out) != text.size()) {
            perror(argv[1]);
            return 1;
        }
        text.clear();
        done += n;
    }
    return fclose(out) == 0 ? 0 : 1;
}
