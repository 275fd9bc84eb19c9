// Throughput of the payload conversions on random payloads from 1 KiB to 16 MiB, beside a bare
// lookup-table loop (bytes to spaced lower-case HEX and back) as the yardstick.
// Throughput is counted in characters (or bytes) of input per second.

#include "packet/payload.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Inputs {
    QByteArray bytes; // random payload
    QString hex;      // its canonical HEX
    QString ascii;    // its ASCII text with escapes
};

const Inputs &inputs(qsizetype size)
{
    static std::map<qsizetype, Inputs> cache;
    auto it = cache.find(size);
    if (it == cache.end()) {
        Inputs in;
        in.bytes.resize(size);
        QRandomGenerator rng(size);
        rng.fillRange(reinterpret_cast<quint32 *>(in.bytes.data()), size / 4);
        in.hex = bytesToHex(in.bytes);
        in.ascii = hexToAscii(in.hex);
        it = cache.emplace(size, std::move(in)).first;
    }
    return it->second;
}

void BM_asciiToHex(benchmark::State &state)
{
    const Inputs &in = inputs(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(asciiToHex(in.ascii));
    state.SetBytesProcessed(state.iterations() * in.ascii.size());
    state.SetComplexityN(state.range(0));
}

void BM_hexToAscii(benchmark::State &state)
{
    const Inputs &in = inputs(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(hexToAscii(in.hex));
    state.SetBytesProcessed(state.iterations() * in.hex.size());
    state.SetComplexityN(state.range(0));
}

void BM_hexToData(benchmark::State &state)
{
    const Inputs &in = inputs(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(hexToData(in.hex));
    state.SetBytesProcessed(state.iterations() * in.hex.size());
    state.SetComplexityN(state.range(0));
}

void BM_hexToRawText(benchmark::State &state)
{
    const Inputs &in = inputs(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(hexToRawText(in.hex));
    state.SetBytesProcessed(state.iterations() * in.hex.size());
    state.SetComplexityN(state.range(0));
}

void BM_bytesToHex(benchmark::State &state)
{
    const Inputs &in = inputs(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(bytesToHex(in.bytes));
    state.SetBytesProcessed(state.iterations() * in.bytes.size());
    state.SetComplexityN(state.range(0));
}

// The yardstick: a bare table loop that writes the payload as spaced lower-case HEX and reads
// it back, with none of the rules the conversions follow; counted per payload byte.
void BM_bareRoundTrip(benchmark::State &state)
{
    const Inputs &in = inputs(state.range(0));
    static const char16_t digits[] = u"0123456789abcdef";
    static const auto values = [] {
        std::array<uint8_t, 128> t{};
        for (int i = 0; i < 10; ++i)
            t[size_t('0' + i)] = uint8_t(i);
        for (int i = 0; i < 6; ++i)
            t[size_t('a' + i)] = uint8_t(10 + i);
        return t;
    }();
    const qsizetype n = in.bytes.size();
    for (auto _ : state) {
        // Uninitialised buffers, as the conversions use.
        std::unique_ptr<char16_t[]> hex(new char16_t[size_t(n) * 3]);
        char16_t *h = hex.get();
        for (char c : in.bytes) {
            const auto b = uchar(c);
            *h++ = digits[b >> 4];
            *h++ = digits[b & 15];
            *h++ = u' ';
        }
        std::unique_ptr<uint8_t[]> back(new uint8_t[size_t(n)]);
        uint8_t *o = back.get();
        for (const char16_t *p = hex.get(), *e = h; p + 1 < e; p += 3)
            *o++ = uint8_t(values[p[0] & 127] << 4 | values[p[1] & 127]);
        benchmark::DoNotOptimize(back.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
    state.SetComplexityN(state.range(0));
}

#define PAYLOAD_BENCHMARK(fn) \
    BENCHMARK(fn)->RangeMultiplier(4)->Range(1 << 10, 16 << 20)->Complexity(benchmark::oN)->MinTime(0.2)

PAYLOAD_BENCHMARK(BM_bareRoundTrip);
PAYLOAD_BENCHMARK(BM_asciiToHex);
PAYLOAD_BENCHMARK(BM_hexToAscii);
PAYLOAD_BENCHMARK(BM_hexToData);
PAYLOAD_BENCHMARK(BM_hexToRawText);
PAYLOAD_BENCHMARK(BM_bytesToHex);

// Prints the usual table and keeps the throughput of every run for the verdict at the end.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, std::map<int64_t, double>> mbPerSecond; // family -> size -> MB/s

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            const std::string name = run.run_name.function_name;
            mbPerSecond[name][run.complexity_n] = double(rate->second) / 1e6;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Keep freed blocks in the process: otherwise every iteration on the multi-MiB sizes maps
    // fresh pages from the kernel and the figures measure page faults, not the conversions.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Goal: every conversion at 1 MiB runs at 250 MB/s of input or more and at a quarter of the
    // bare round trip or more; linear time means the throughput at 16 MiB stays
    // within a factor of three of the best throughput at any size.
    const auto &mb = reporter.mbPerSecond;
    const int64_t mib = 1 << 20;
    const int64_t largest = 16 << 20;
    auto at = [&](const std::string &name, int64_t n) {
        auto family = mb.find(name);
        if (family == mb.end())
            return 0.0;
        auto it = family->second.find(n);
        return it == family->second.end() ? 0.0 : it->second;
    };
    auto best = [&](const std::string &name) {
        double top = 0;
        if (auto family = mb.find(name); family != mb.end())
            for (const auto &[n, rate] : family->second)
                top = std::max(top, rate);
        return top;
    };
    struct Row {
        const char *name;
        const char *yardstick;
    };
    const Row rows[] = {{"BM_asciiToHex", "BM_bareRoundTrip"},
                        {"BM_hexToAscii", "BM_bareRoundTrip"},
                        {"BM_hexToData", "BM_bareRoundTrip"},
                        {"BM_hexToRawText", "BM_bareRoundTrip"},
                        {"BM_bytesToHex", "BM_bareRoundTrip"}};
    std::printf("\nGoal per conversion at 1 MiB: >= 250 MB/s of input and >= 25%% of the bare loop;"
                " linear: 16 MiB throughput >= 1/3 of the best size.\n");
    std::printf("%-18s %10s %10s %8s %12s  %s\n", "conversion", "MB/s", "bare MB/s", "of bare", "16MiB/best",
                "verdict");
    bool allMet = true;
    for (const Row &row : rows) {
        const double rate = at(row.name, mib);
        const double bare = at(row.yardstick, mib);
        const double ratio = bare > 0 ? rate / bare : 0;
        const double top = best(row.name);
        const double linear = top > 0 ? at(row.name, largest) / top : 0;
        const bool met = rate >= 250 && ratio >= 0.25 && linear >= 1.0 / 3;
        allMet = allMet && met;
        std::printf("%-18s %10.0f %10.0f %7.0f%% %11.0f%%  %s\n", row.name + 3, rate, bare, ratio * 100,
                    linear * 100, met ? "goal met" : "GOAL MISSED");
    }
    std::printf("%s\n", allMet ? "All payload goals met." : "Some payload goals missed.");
    return 0;
}
