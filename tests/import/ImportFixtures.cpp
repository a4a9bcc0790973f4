/*
 * Produces the raw material of the import tests: certificates, keys and PKCS#12 bundles from the
 * openssl command, tar archives assembled field by field, and files on disk. runOpenSSL does the
 * process work, makeKeyAndCert turns two runs of it into a signed certificate, and
 * CertFixture::shared() chains those into one set that is built on first use and then handed out
 * by reference.
 */
#include "ImportFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tovi::test {

bool ImportTest::logged(const QString &needle) {
    settle();
    for (const QString &l : syslog().texts("app"))
        if (l.contains(needle))
            return true;
    return false;
}

QByteArray runOpenSSL(const QStringList &args, const QString &workDir, const QByteArray &stdinData) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral("openssl"), args);
    p.write(stdinData);
    // End of input has to reach the tool, or a command that reads stdin would wait until the 60
    // second limit.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

namespace {
QByteArray readAll(const QString &path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Works with names relative to `dir`: first a key and a signing request, then a certificate from
// that request. An empty `issuer` signs with the new key itself; otherwise the issuer's .crt and
// .key must already be in `dir`, so CAs are made first.
void makeKeyAndCert(const QString &dir, const QString &name, const QString &issuer) {
    runOpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=" + name},
               dir);
    if (issuer.isEmpty())
        runOpenSSL({"x509", "-req", "-in", name + ".csr", "-signkey", name + ".key", "-out", name + ".crt", "-days", "2"}, dir);
    else
        runOpenSSL({"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".crt", "-CAkey", issuer + ".key",
                    "-CAcreateserial", "-out", name + ".crt", "-days", "2"},
                   dir);
}
} // namespace

const CertFixture &CertFixture::shared() {
    // Declared before `f` and static like it, so the files stay on disk until the process ends.
    static QTemporaryDir tmp;
    static CertFixture f = [] {
        CertFixture f;
        f.dir = tmp.path();
        makeKeyAndCert(f.dir, "ca", {});
        makeKeyAndCert(f.dir, "ca2", {});
        makeKeyAndCert(f.dir, "client", "ca");
        f.caPem = QString::fromLatin1(readAll(f.dir + "/ca.crt")).trimmed();
        f.caKeyPem = QString::fromLatin1(readAll(f.dir + "/ca.key")).trimmed();
        f.otherCaPem = QString::fromLatin1(readAll(f.dir + "/ca2.crt")).trimmed();
        f.certPem = QString::fromLatin1(readAll(f.dir + "/client.crt")).trimmed();
        f.keyPem = QString::fromLatin1(readAll(f.dir + "/client.key")).trimmed();
        QFile both(f.dir + "/cas.crt");
        both.open(QIODevice::WriteOnly);
        both.write(readAll(f.dir + "/ca.crt") + readAll(f.dir + "/ca2.crt"));
        // Flushes the two certificates to disk before openssl reads them for t.p12.
        both.close();
        const QStringList base{"pkcs12", "-export", "-inkey", "client.key", "-in", "client.crt"};
        runOpenSSL(base + QStringList{"-certfile", "ca.crt", "-out", "b.p12", "-passout", "pass:secret"}, f.dir);
        runOpenSSL(base + QStringList{"-certfile", "ca.crt", "-out", "e.p12", "-passout", "pass:"}, f.dir);
        runOpenSSL(base + QStringList{"-certfile", "ca.crt", "-legacy", "-out", "l.p12", "-passout", "pass:secret"}, f.dir);
        runOpenSSL(base + QStringList{"-certfile", "cas.crt", "-out", "t.p12", "-passout", "pass:secret"}, f.dir);
        f.p12 = readAll(f.dir + "/b.p12");
        f.p12Empty = readAll(f.dir + "/e.p12");
        f.p12Legacy = readAll(f.dir + "/l.p12");
        f.p12TwoCA = readAll(f.dir + "/t.p12");
        return f;
    }();
    return f;
}

QByteArray makeTar(const QList<TarMember> &members, bool endBlocks) {
    QByteArray out;
    for (const TarMember &m : members) {
        QByteArray h(512, '\0');
        h.replace(0, std::min<qsizetype>(m.name.size(), 100), m.name.left(100));
        h.replace(100, 8, QByteArray("0000644\0", 8));
        h.replace(108, 8, QByteArray("0000000\0", 8));
        h.replace(116, 8, QByteArray("0000000\0", 8));
        // 700 bytes of data give 00000001274 and a NUL. A raw sizeField is written as it stands,
        // cut at 12 bytes, and doesn't change how much data follows the header.
        QByteArray size = m.sizeField.isEmpty() ? QByteArray::number(m.data.size(), 8).rightJustified(11, '0') + '\0' : m.sizeField;
        h.replace(124, std::min<qsizetype>(size.size(), 12), size.left(12));
        h.replace(136, 12, QByteArray("00000000000\0", 12));
        h[156] = m.type;
        // The literal is split because \000 in one piece would be a single octal escape.
        h.replace(257, 8, QByteArray("ustar\0" "00", 8));
        // The checksum counts its own field as eight spaces, and is taken once the other fields
        // are in place.
        h.replace(148, 8, QByteArray(8, ' '));
        unsigned sum = 0;
        for (char c : h)
            sum += static_cast<unsigned char>(c);
        h.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
        out += h;
        out += m.data;
        // Fills up the last 512-byte block: 700 bytes run 188 into it, so 324 zeros follow.
        if (m.data.size() % 512)
            out += QByteArray(512 - m.data.size() % 512, '\0');
    }
    if (endBlocks)
        out += QByteArray(1024, '\0');
    return out;
}

// `name` may contain subfolders, which are created. The file is closed on return, so the caller
// can read it at once.
QString writeFile(const QString &dir, const QString &name, const QByteArray &data) {
    const QString path = dir + "/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return path;
}

} // namespace tovi::test
