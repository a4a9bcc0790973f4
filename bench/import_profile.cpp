// Profile import speed: a 1 MB .ovpn and a Pritunl archive with 50 profiles,
// all of which are imported.
#include "ImportBenchData.h"
#include "import/ProfileImporter.h"

#include <QCoreApplication>
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

namespace {

using bench::certBlock;

QByteArray profileText(int index, qsizetype approxSize) {
    QByteArray text = "client\ndev tun\nproto udp\nremote 203.0.113." + QByteArray::number(index % 250 + 1) + " 1194 udp\n"
                      "nobind\npersist-key\npersist-tun\nremote-cert-tls server\nverb 3\n<ca>\n";
    for (int i = 0; text.size() < approxSize; ++i)
        text += certBlock(i);
    return text + "</ca>\n<cert>\n" + certBlock(1) + "</cert>\n<key>\n-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n</key>\n";
}

QByteArray pritunlArchive(int profiles) {
    QByteArray out;
    archive *a = archive_write_new();
    archive_write_set_format_ustar(a);
    size_t used = 0;
    QByteArray buffer(16 * 1024 * 1024, '\0');
    archive_write_open_memory(a, buffer.data(), size_t(buffer.size()), &used);
    for (int i = 0; i < profiles; ++i) {
        const QByteArray header = "#{\n#\"server\": \"vpn-" + QByteArray::number(i) + "\", \"user\": \"alice\"\n#}\n";
        const QByteArray data = header + profileText(i, 4096);
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, ("pritunl/profile" + QByteArray::number(i) + ".ovpn").constData());
        archive_entry_set_size(e, data.size());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, data.constData(), size_t(data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    buffer.truncate(qsizetype(used));
    return buffer;
}

void BM_ImportOvpn1MB(benchmark::State &state) {
    bench::installNullLog();
    // 1 MB: the largest profiles the daemon takes in one message are just above.
    const QByteArray data = profileText(0, 1000 * 1000 - 2048);
    for (auto _ : state) {
        const auto r = tovi::ProfileImporter::importData(QStringLiteral("big.ovpn"), data);
        if (!r.isSuccess())
            state.SkipWithError("import failed");
        QCoreApplication::sendPostedEvents();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_ImportOvpn1MB)->Unit(benchmark::kMillisecond);

void BM_ImportPritunlArchive50(benchmark::State &state) {
    bench::installNullLog();
    const QByteArray data = pritunlArchive(50);
    for (auto _ : state) {
        // Every profile of the archive is imported, as a batch.
        const auto items = tovi::ProfileImporter::importDataAll(QStringLiteral("bundle.tar"), data);
        if (items.size() != 50 || !items.first().result.isSuccess() || items.first().result.profile.name != QLatin1String("vpn-0 (alice)"))
            state.SkipWithError("import failed");
        QCoreApplication::sendPostedEvents();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_ImportPritunlArchive50)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
