#pragma once

#include "support/ToviTest.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

namespace tovi::test {

// The fixture of the import tests: ToviTest plus a look at the app log.
class ImportTest : public ToviTest {
protected:
    // Whether some line of the app log (after posted work has run) contains `needle`.
    bool logged(const QString &needle);
};

// Runs the openssl tool for fixtures; fails the test on a nonzero exit.
QByteArray runOpenSSL(const QStringList &args, const QString &workDir, const QByteArray &stdinData = {});

// A CA, a client certificate and key signed by it, and PKCS#12 bundles of
// them, made fresh in `dir` (EC keys, so it is quick).
struct CertFixture {
    QString dir;
    QString caPem, caKeyPem, certPem, keyPem, otherCaPem;
    QByteArray p12;        // password "secret", client cert + key + CA
    QByteArray p12Empty;   // empty password
    QByteArray p12Legacy;  // password "secret", RC2/3DES as old tools wrote it
    QByteArray p12TwoCA;   // password "secret", client + two CA certificates
    static const CertFixture &shared(); // made once per test process
};

// A ustar archive built by hand, so tests can write any header field.
struct TarMember {
    TarMember(QByteArray n, QByteArray d, char t = '0', QByteArray size = {})
        : name(std::move(n)), data(std::move(d)), type(t), sizeField(std::move(size)) {}
    QByteArray name;
    QByteArray data;
    char type = '0';
    QByteArray sizeField; // raw size field; empty means the octal of data.size()
};
QByteArray makeTar(const QList<TarMember> &members, bool endBlocks = true);

QString writeFile(const QString &dir, const QString &name, const QByteArray &data);

} // namespace tovi::test
