// Throughput of the payload conversions on random payloads from 1 KiB to 16 MiB, beside a bare
// lookup-table loop (bytes to spaced lower-case HEX and back) as the yardstick.
// Throughput is counted in characters (or bytes) of input per second.
// Then the peak memory of `wirelark import FILE` over packet files from a thousand records to
// the largest file an import takes, against the file's own size.

#include "packet/packetfile.h"
#include "packet/payload.h"

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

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

// ---- the memory of an import ----

using bench::ProgramRun;

// Runs `PROGRAM import FILE > /dev/null` in a home of its own (an empty store) and follows its
// peak resident set. The program is the one built with this benchmark, or
// WIRELARK_BENCH_PROGRAM (another build, for a comparison).
ProgramRun runImport(const QString &home, const QString &file)
{
    bench::makeHome(home);
    const QByteArray program = qEnvironmentVariableIsEmpty("WIRELARK_BENCH_PROGRAM")
        ? QByteArrayLiteral(WIRELARK_EXECUTABLE)
        : qgetenv("WIRELARK_BENCH_PROGRAM");
    return bench::runInHome({program, "import", QFile::encodeName(file)}, home);
}

// A packet file of `n` records with `payloadBytes` of payload each, written as a person's
// packet file is (one record a line), every tenth named as an earlier one so the import
// replaces as well as adds.
QByteArray packetFile(int n, int payloadBytes)
{
    const QByteArray payload(payloadBytes, 'x');
    const QByteArray ascii = payload.toBase64();
    const QByteArray hex = payload.toHex(' ');
    QByteArray text = "[\n";
    text.reserve(qsizetype(n) * (120 + ascii.size() + hex.size()));
    for (int i = 0; i < n; ++i) {
        const int named = i % 10 == 9 ? i - 5 : i;
        text += (i ? ",\n  " : "  ") + QByteArrayLiteral("{\"name\":\"packet ") + QByteArray::number(named)
            + "\",\"asciistring\":\"" + ascii + "\",\"errorstring\":\"\",\"fromip\":\"\",\"hexstring\":\"" + hex
            + "\",\"port\":\"5005\",\"tcporudp\":\"UDP\",\"toip\":\"127.0.0.1\"}";
    }
    text += "\n]\n";
    return text;
}

struct ImportSize {
    const char *figure;
    int records;
    int payloadBytes;
};

// Goal: the peak resident set of an import, above the same program importing a one-record
// file, stays under four times the file at every size. Below a megabyte or so the store's
// own page cache (2 MB) and the sampling's noise outweigh the file, so the sizes start there.
bool measureImports()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return bench::missing("import memory", "MB", bench::ratioBelow(4), QStringLiteral("no temporary directory"));
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return QString();
        return file.fileName();
    };
    // The idle figure: the least of three imports of one record (the peak is sampled, and
    // the program's start varies by a megabyte or two).
    const QString one = write(QStringLiteral("one.json"), packetFile(1, 8));
    ProgramRun idle;
    for (int i = 0; i < 3; ++i) {
        const ProgramRun run = runImport(dir.filePath(QStringLiteral("home-idle%1").arg(i)), one);
        if (!run.ok)
            return bench::missing("import memory", "MB", bench::ratioBelow(4),
                                  QStringLiteral("the import of one record failed"));
        if (i == 0 || run.peakMb < idle.peakMb)
            idle = run;
    }
    bench::note("wirelark import of a one-record file: peak resident set", idle.peakMb, "MB", "the idle figure");
    const ImportSize sizes[] = {
        {"import, 10,000 packets: peak above idle, against the file", 10000, 8},
        {"import, 35,000 packets: peak above idle, against the file", 35000, 8},
        {"import, 350,000 packets: peak above idle, against the file", 350000, 8},
        {"import, 3,500 packets of 4 KB: peak above idle, against the file", 3500, 4096},
    };
    bool allMet = true;
    int n = 0;
    for (const ImportSize &size : sizes) {
        const QByteArray text = packetFile(size.records, size.payloadBytes);
        if (text.size() > kPacketFileLimit) {
            allMet = bench::missing(size.figure, "MB", bench::ratioBelow(4),
                                    QStringLiteral("the file is over the import's limit"))
                && allMet;
            continue;
        }
        const QString path = write(QStringLiteral("import%1.json").arg(++n), text);
        const double fileMb = text.size() / (1024.0 * 1024.0);
        const ProgramRun run = runImport(dir.filePath(QStringLiteral("home%1").arg(n)), path);
        QFile::remove(path);
        if (path.isEmpty() || !run.ok) {
            allMet = bench::missing(size.figure, "MB", bench::ratioBelow(4), QStringLiteral("the import failed")) && allMet;
            continue;
        }
        allMet = bench::verdict(size.figure, run.peakMb - idle.peakMb, "MB", bench::Peer{"file", fileMb},
                                bench::ratioBelow(4))
            && allMet;
        bench::note("  its time", run.seconds, "s");
    }
    return allMet;
}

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
    const char *const conversions[] = {"BM_asciiToHex", "BM_hexToAscii", "BM_hexToData", "BM_hexToRawText",
                                       "BM_bytesToHex"};
    std::printf("\npayload figures: each conversion at 1 MiB against the bare loop; at 16 MiB against its best size"
                " (linear time)\n");
    const double bare = at("BM_bareRoundTrip", mib);
    bool allMet = true;
    for (const char *name : conversions) {
        const std::string conversion = name + 3;
        const std::string atMib = conversion + " at 1 MiB, against the bare loop";
        allMet = bench::verdict(atMib.c_str(), at(name, mib), "MB/s", bench::Peer{"bare", bare},
                                bench::atLeast(250) & bench::ratioAtLeast(0.25))
            && allMet;
        const std::string linear = conversion + " at 16 MiB, against its best size";
        allMet = bench::verdict(linear.c_str(), at(name, largest), "MB/s", bench::Peer{"best", best(name)},
                                bench::ratioAtLeast(1.0 / 3))
            && allMet;
    }
    std::printf("\nimport figures: the real program, one store per import\n");
    allMet = measureImports() && allMet;
    std::printf("bench_payload: %s\n", allMet ? "every goal met" : "some goals missed");
    return 0;
}
