#pragma once
// A DNS server of the test's own in namespace B that answers one name only
// when the test lets it, and the way in for the lab's next daemon that
// makes it ask that server alone: an /etc/resolv.conf of its own, in a
// mount namespace of its own.
#include "NetLab.h"

#include <QProcess>

namespace tovi::netlab {

class HeldDnsServer {
public:
    // Answers `name` with 198.18.0.1 once released. False when it did not
    // come up (heard() tells what it said).
    bool start(NetLab &lab, const QString &dir, const char *name) {
        m_process.setProgram(tool("ip"));
        m_process.setArguments({"netns", "exec", lab.nsB, QStringLiteral(TOVI_DNS_RESPONDER), "--hold", "127.0.0.1",
                                QString::fromLatin1(name), "198.18.0.1"});
        m_process.start();
        if (!waitUntil([&] { return said("ready\n"); }, kStateTimeout))
            return false;
        const QString resolv = dir + "/lab-resolv.conf";
        QFile f(resolv);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        f.close();
        lab.launchInB = {tool("ip"), "netns", "exec", lab.nsB, tool("unshare"), "--mount", "--propagation", "private",
                         "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv};
        return true;
    }
    void stop() {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Whether it has printed `what` (each question's name, one a line) by now.
    bool said(const char *what) {
        m_process.waitForReadyRead(100);
        m_heard += m_process.readAllStandardOutput();
        return m_heard.contains(what);
    }
    // Lets the held answers go.
    bool release() {
        m_process.write("\n");
        return m_process.waitForBytesWritten(5000);
    }
    QByteArray heard() const { return m_heard; }

private:
    QProcess m_process;
    QByteArray m_heard;
};

} // namespace tovi::netlab
