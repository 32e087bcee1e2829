// Building large replies: report rows printed into a SocketBuffer, directly
// and through JSONBuilder, and parsing a stored dashboard layout.
#include <benchmark/benchmark.h>

#include <string>

#include "core/mg_json.h"
#include "core/mg_json_builder.h"
#include "core/mg_socket_buffer.h"

// Each pass prints into a new buffer, so the cost of filling it from the start is part of the
// time.
static void BM_SBPrintRows(benchmark::State& state) {
    for (auto _ : state) {
        SocketBuffer sb;
        for (int i = 0; i < state.range(0); ++i)
            SBPrint(&sb, "<tr><td>%d</td><td>%s</td><td>%u</td></tr>\n", i, "www.example.test", 42u);
        benchmark::DoNotOptimize(sb.m_pData);
        // Freed inside the loop, so the release is timed too and memory does not pile up over the
        // iterations.
        SBFree(&sb);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Two sizes show whether the cost per row holds as the reply grows a hundredfold.
BENCHMARK(BM_SBPrintRows)->Arg(1000)->Arg(100000);

static void BM_JSONBuilderRows(benchmark::State& state) {
    for (auto _ : state) {
        SocketBuffer sb;
        JSONBuilder json(&sb);
        json.object().key("rows").array();
        for (int i = 0; i < state.range(0); ++i)
            json.array().append("www.example.test", true).appendInt(i).appendUInt64(1234567).endArray();
        // Closes the rows array first, then the object, the reverse of the opening order.
        json.endArray().endObject();
        benchmark::DoNotOptimize(sb.m_pData);
        SBFree(&sb);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JSONBuilderRows)->Arg(1000)->Arg(100000);

static void BM_ParseLayout(benchmark::State& state) {
    // The text is built once, outside the timing.
    std::string text = "{\"column_widths\":[";
    // The last element gets a comma too, so this list closes as "199,]" and the parser is handed
    // that form.
    for (int i = 0; i < 200; ++i) text += std::to_string(i) + ",";
    text += "],\"pane_config\":[";
    for (int i = 0; i < 200; ++i)
        text += "{\"id\":" + std::to_string(i) + ",\"title\":\"Pane " + std::to_string(i) + "\"},";
    text += "]}";
    for (auto _ : state) {
        JSONObject* object = nullptr;
        benchmark::DoNotOptimize(ParseJSONObject(&object, text.c_str(), false));
        // Each parse starts from a null pointer, and its tree is deleted within the timed pass.
        delete object;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseLayout);

BENCHMARK_MAIN();
