// Peak heap of one profile import, as a multiple of the file size. The
// allocator is wrapped for the whole process (Qt's allocations included), so
// this runs as a program of its own.
#include "ImportBenchData.h"
#include "import/ProfileImporter.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <atomic>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void grew(void *p) {
    if (!p)
        return;
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) + static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void shrinking(void *p) {
    if (p)
        g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    grew(p);
    return p;
}
void *calloc(size_t n, size_t s) {
    void *p = __libc_calloc(n, s);
    grew(p);
    return p;
}
void *realloc(void *old, size_t n) {
    shrinking(old);
    void *p = __libc_realloc(old, n);
    grew(p ? p : (n ? nullptr : nullptr));
    if (!p && n)
        grew(old); // failed: the old block stays
    return p;
}
void free(void *p) {
    shrinking(p);
    __libc_free(p);
}
void *memalign(size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    grew(p);
    return p;
}
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    if (!p)
        return 12; // ENOMEM
    grew(p);
    *out = p;
    return 0;
}
void *aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}
}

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
        g_peak.store(g_live.load());
        const long long before = g_live.load();
        const auto r = tovi::ProfileImporter::importProfileSync(path);
        if (!r.isSuccess())
            state.SkipWithError("import failed");
        ratio = std::max(ratio, double(g_peak.load() - before) / double(data.size()));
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
