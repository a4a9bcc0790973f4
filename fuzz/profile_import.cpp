// The profile importer's entry points for outside files: the same bytes are
// imported as an OpenVPN text, as a .conf (Pritunl JSON or WireGuard) and as
// a tar archive. Nothing may crash, and whatever comes out as a finished
// profile must be a configuration the tunnel daemon accepts that names no
// local file.
#include "import/ProfileImporter.h"
#include "platform/SystemLog.h"
#include "base/Shared.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class NullSystemLog : public tovi::SystemLog {
public:
    bool isEnabled(const QString &, tovi::LogType) const override { return false; }
    void write(const QString &, tovi::LogType, const QString &) override {}
};

void checkFinished(const tovi::ProfileImportResult &r) {
    using tovi::ProfileImporter;
    if (r.kind == tovi::ProfileImportResult::Kind::failure) {
        if (!r.error || r.error->description().isEmpty())
            std::abort();
        return;
    }
    if (r.kind != tovi::ProfileImportResult::Kind::success)
        return;
    if (ProfileImporter::daemonPolicyViolation(r.profile.rawConfig, r.profile.protocolType))
        std::abort();
    if (r.profile.protocolType == tovi::VPNProtocol::openVPN && !ProfileImporter::externalReferences(r.profile.rawConfig).isEmpty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    tovi::SharedInstances::install<tovi::SystemLog>(std::make_unique<NullSystemLog>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const char *name : {"fuzz.ovpn", "fuzz.conf", "fuzz.tar"})
        checkFinished(tovi::ProfileImporter::importData(QString::fromLatin1(name), bytes));
    // The picker's path: the same bytes as a picked file for a reference.
    const QString text = QString::fromUtf8(bytes);
    const QString config = QStringLiteral("client\nremote 192.0.2.1 1194\nca ca.crt\ntls-auth ta.key 1\n");
    const QString merged = tovi::ProfileImporter::inlineSelectedFiles({{"ca", text}, {"tls-auth", text}}, config);
    if (tovi::ProfileImporter::daemonPolicyViolation(merged, tovi::VPNProtocol::openVPN)
        && !tovi::ProfileImporter::pickedContentProblem(QStringLiteral("ca"), text)
        && !tovi::ProfileImporter::pickedContentProblem(QStringLiteral("tls-auth"), text)) {
        // Content that passed the shape check must not break the configuration.
        std::abort();
    }
    // The in-memory log appends through posted events.
    QCoreApplication::sendPostedEvents();
    return 0;
}
