// Peak heap of one profile import, as a multiple of the file size. The
// allocator is wrapped for the whole process (Qt's allocations included), so
// this runs as a program of its own.
#include "ImportBenchData.h"
#include "import/ProfileImporter.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "PeakHeap.h"

namespace {

using bench::certBlock;

const QByteArray kHead = "client\ndev tun\nproto udp\nremote 203.0.113.1 1194 udp\nauth-user-pass\n";

// Long inline blocks: what large real profiles are made of.
QByteArray blocksProfile(qsizetype size) {
    QByteArray text = kHead + "<ca>\n";
    for (int i = 0; text.size() < size - 64; ++i)
        text += certBlock(i);
    return text + "</ca>\n";
}

// Many short directive lines: the most objects per byte.
QByteArray linesProfile(qsizetype size) {
    QByteArray text = kHead + certBlock(0).prepend("<ca>\n") + "</ca>\n";
    for (int i = 0; text.size() < size - 64; ++i)
        text += "route 10." + QByteArray::number(i / 65536 % 256) + '.' + QByteArray::number(i / 256 % 256) + '.'
            + QByteArray::number(i % 256) + " 255.255.255.255\n";
    return text;
}

// The import of a file as the app does it: read, decode, check.
void measure(benchmark::State &state, const QByteArray &data) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.ovpn"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        state.SkipWithError("cannot write the profile");
    file.close();
    bench::installNullLog();
    double ratio = 0;
    for (auto _ : state) {
        QCoreApplication::sendPostedEvents();
        const long long before = tovi::bench::heap::resetPeak();
        const auto r = tovi::ProfileImporter::importProfileSync(path);
        if (!r.isSuccess())
            state.SkipWithError("import failed");
        ratio = std::max(ratio, double(tovi::bench::heap::peak() - before) / double(data.size()));
    }
    QCoreApplication::sendPostedEvents();
    state.counters["peak_heap_per_file_byte"] = ratio;
}

void BM_ImportMemoryBlocks1MB(benchmark::State &state) {
    measure(state, blocksProfile(1000 * 1000));
}
BENCHMARK(BM_ImportMemoryBlocks1MB)->Unit(benchmark::kMillisecond);

void BM_ImportMemoryLines1MB(benchmark::State &state) {
    measure(state, linesProfile(1000 * 1000));
}
BENCHMARK(BM_ImportMemoryLines1MB)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
