#pragma once
// A fixture for daemon tests in the namespace lab: skips without root or
// tools, sets up the two namespaces, a directory other uids can reach and a
// resolv.conf holding `resolv`, and a client key pair.
#include "NetLab.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tovi::netlab {

class LabTest : public ::testing::Test {
protected:
    void setUpLab(const QByteArray &resolv) {
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        SharedInstances::resetAll();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        resolvPath = dir.path() + "/resolv.conf";
        QFile f(resolvPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(resolv);
        f.close();
        client = genKeyPair();
    }
    void TearDown() override { SharedInstances::resetAll(); }

    // A WireGuard profile's text for the client key to `peer` of the lab.
    QString profileConfig(const NetLab::Peer &peer) const {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\n"
                              "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
            .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
            .arg(peer.port);
    }

    QByteArray resolvContent() const {
        QFile f(resolvPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Before the lab: the lab's daemon ends first, and its shutdown puts
    // back the resolver file it was given, which lives in `dir`.
    QTemporaryDir dir;
    NetLab lab;
    QString resolvPath;
    KeyPair client;
};

} // namespace tovi::netlab
