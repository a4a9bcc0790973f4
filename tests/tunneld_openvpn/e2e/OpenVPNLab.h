#pragma once

// An OpenVPN server for tunnel tests, on top of the network lab of the
// daemon's end-to-end tests (namespace A holds the server, namespace B the
// daemon). The test PKI is made with openssl when the lab starts; the
// server's password check is a small script of ours on the test server.

#include "NetLab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tovi::netlab {

struct TestPki {
    QString dir;
    QString caCert, caKey;
    QString serverCert, serverKey;
    QString clientCert, clientKey;

    static QString read(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // CA, server and client certificates (EC P-256) valid for 30 days; with
    // `legacy`, 1024-bit RSA keys and SHA-1 signatures instead.
    bool generate(const QString &where, QString *why, bool legacy = false) {
        dir = where;
        QDir().mkpath(dir);
        const QString ossl = tool("openssl");
        auto write = [&](const QString &name, const QByteArray &text) {
            QFile f(dir + "/" + name);
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        write("server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n");
        write("client.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=clientAuth\n");
        const QStringList ec = legacy ? QStringList{"-newkey", "rsa:1024", "-sha1", "-nodes"}
                                      : QStringList{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        const QString md = legacy ? QStringLiteral("-sha1") : QStringLiteral("-sha256");
        const QList<QStringList> steps{
            QStringList{"req", "-x509"} + ec + QStringList{"-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "30", "-subj", "/CN=Tovi Test CA"},
            QStringList{"req"} + ec + QStringList{"-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=tovi-test-server"},
            {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key", "-CAcreateserial",
             "-out", dir + "/server.crt", "-days", "30", "-extfile", dir + "/server.ext", md},
            QStringList{"req"} + ec + QStringList{"-keyout", dir + "/client.key", "-out", dir + "/client.csr", "-subj", "/CN=tovi-test-client"},
            {"x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key", "-CAcreateserial",
             "-out", dir + "/client.crt", "-days", "30", "-extfile", dir + "/client.ext", md},
        };
        for (const QStringList &s : steps) {
            const Cmd c = run(ossl, s);
            if (!c.ok()) {
                if (why)
                    *why = QStringLiteral("openssl %1: %2").arg(s.first(), QString::fromLocal8Bit(c.err));
                return false;
            }
        }
        caCert = read(dir + "/ca.crt");
        caKey = read(dir + "/ca.key");
        serverCert = read(dir + "/server.crt");
        serverKey = read(dir + "/server.key");
        clientCert = read(dir + "/client.crt");
        clientKey = read(dir + "/client.key");
        return !caCert.isEmpty() && !clientKey.isEmpty();
    }
};

// A real openvpn server in namespace A on 198.18.0.1:1194/udp with the
// tunnel network 198.19.200.0/24 (server 198.19.200.1).
class OpenVPNServer {
public:
    struct Options {
        bool requireClientCert = true;
        bool checkPassword = false;   // user "alice", password `acceptPassword`
        QStringList pushes;           // extra push lines, e.g. "redirect-gateway def1"
        QString acceptPassword = QStringLiteral("correct horse");
        // The accepted password alone earns a dynamic challenge (CRV1, state
        // "st42", code 123456) instead of the session.
        bool dynamicChallenge = false;
        bool legacyCrypto = false;    // accept SHA-1/RSA-1024 certificates
        int authDelaySeconds = 0;     // the password check takes this long
        QStringList lines;            // more lines of the server's configuration
    };

    static constexpr const char *serverTunnelAddress = "198.19.200.1";
    static constexpr const char *user = "alice";
    static constexpr const char *password = "correct horse";

    ~OpenVPNServer() { stop(); }

    bool start(NetLab &lab, const TestPki &pki, const Options &o, QString *why) {
        const QString d = pki.dir;
        QStringList conf{
            "dev tun", "proto udp", "local 198.18.0.1", "port 1194", "topology subnet",
            "server 198.19.200.0 255.255.255.0", "ca " + d + "/ca.crt", "cert " + d + "/server.crt",
            "key " + d + "/server.key", "dh none", "keepalive 2 20", "verb 3",
            "data-ciphers AES-256-GCM:AES-128-GCM", "duplicate-cn",
            // Tell clients to reconnect when the server goes away.
            "explicit-exit-notify 1",
        };
        if (!o.requireClientCert)
            conf << "verify-client-cert none" << "username-as-common-name";
        if (o.checkPassword) {
            QFile script(d + "/verify.sh");
            script.open(QIODevice::WriteOnly);
            QByteArray body = QByteArray("#!/bin/sh\nsleep ") + QByteArray::number(o.authDelaySeconds) +
                              "\nu=$(sed -n 1p \"$1\")\np=$(sed -n 2p \"$1\")\n[ \"$u\" = \"" + user + "\" ] || exit 1\n";
            if (o.dynamicChallenge)
                body += QByteArray("[ \"$p\" = \"") + o.acceptPassword.toUtf8() +
                        "\" ] && { printf '%s' 'CRV1:R,E:st42:YWxpY2U=:Enter code' > \"$auth_failed_reason_file\"; "
                        "echo 0 > \"$auth_control_file\"; exit 2; }\n"
                        "[ \"$p\" = \"CRV1::st42::123456\" ] && exit 0\n";
            else
                body += "[ \"$p\" = \"" + o.acceptPassword.toUtf8() + "\" ] && exit 0\n";
            body += "exit 1\n";
            script.write(body);
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            conf << "script-security 2" << "auth-user-pass-verify " + d + "/verify.sh via-file";
        }
        if (o.legacyCrypto)
            conf << "tls-cert-profile insecure" << "tls-cipher DEFAULT:@SECLEVEL=0";
        conf << o.lines;
        for (const QString &p : o.pushes)
            conf << "push \"" + p + "\"";
        QFile f(d + "/server.conf");
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write((conf.join('\n') + '\n').toUtf8());
        f.close();

        m_process = new QProcess;
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(m_process, &QProcess::readyRead, [this] { m_log += m_process->readAll(); });
        m_process->start(tool("ip"), {"netns", "exec", lab.nsA, tool("openvpn"), "--config", d + "/server.conf"});
        if (!waitUntil([&] { return m_log.contains("Initialization Sequence Completed") || m_process->state() == QProcess::NotRunning; }, kStateTimeout)
            || !m_log.contains("Initialization Sequence Completed")) {
            if (why)
                *why = QStringLiteral("openvpn server did not start: ") + QString::fromLocal8Bit(m_log.right(2000));
            return false;
        }
        return true;
    }

    void stop() {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(3000)) {
                m_process->kill();
                m_process->waitForFinished(2000);
            }
        }
        delete m_process;
        m_process = nullptr;
    }

    const QByteArray &log() const { return m_log; }

private:
    QProcess *m_process = nullptr;
    QByteArray m_log;
};

// Why the OpenVPN lab cannot run here (empty when it can).
inline QString openVPNLabSkipReason() {
    QString skip = NetLab::skipReason();
    for (const char *t : {"openvpn", "openssl"})
        if (skip.isEmpty() && tool(QString::fromLatin1(t)).isEmpty())
            skip = QStringLiteral("missing tool ") + QString::fromLatin1(t);
    return skip;
}

// The daemon of the build tree, from the environment or from where this test
// binary sits.
inline QString tunneldBinary() {
    QString binaryDir = QString::fromLocal8Bit(qgetenv("TOVI_BINARY_DIR"));
    if (binaryDir.isEmpty())
        binaryDir = QCoreApplication::applicationDirPath() + "/../..";
    return binaryDir + "/tunneld/tovi-tunneld";
}

// Sets up the namespaces and a test PKI in `dir`, writes the resolver file
// the daemon rewrites, and starts the daemon of the build tree in namespace B.
inline QProcess *startOpenVPNLab(NetLab &lab, TestPki &pki, const QString &dir, const QByteArray &resolvConf,
                                 QString *why) {
    if (!lab.setUp(why) || !pki.generate(dir + "/pki", why))
        return nullptr;
    QFile resolv(dir + "/resolv.conf");
    if (!resolv.open(QIODevice::WriteOnly) || resolv.write(resolvConf) != resolvConf.size())
        return nullptr;
    resolv.close();
    return lab.startDaemon(tunneldBinary(), dir);
}

} // namespace tovi::netlab
