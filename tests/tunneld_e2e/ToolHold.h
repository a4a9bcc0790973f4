#pragma once

#include "NetLab.h"

#include <QDir>
#include <QFile>

namespace tovi::netlab {

// Stands in for a tool on the daemon's PATH and runs the real one. Armed for
// one run whose arguments match a pattern, it holds that run before or after
// the real tool, until released: a start or an update is caught at that step.
// `real` names where the daemon finds a tool that this process cannot (one
// of a DNS lab's services); the others are looked up here.
class ToolHold {
public:
    ToolHold(const QString &dir, const QStringList &tools, const QMap<QString, QString> &real = {}) : m_dir(dir) {
        QDir().mkpath(dir);
        for (const QString &name : tools) {
            QFile f(dir + '/' + name);
            if (!f.open(QIODevice::WriteOnly))
                continue;
            f.write(QStringLiteral(R"(#!/bin/sh
W='%1'
NAME='%2'
REAL='%3'
if [ -f "$W/arm-$NAME" ]; then
  { read -r when; read -r pattern; } < "$W/arm-$NAME"
  case "$*" in
    $pattern)
      if mv "$W/arm-$NAME" "$W/claimed-$$" 2>/dev/null; then
        hold() {
          printf '%s\n%s\n' "$$" "$*" > "$W/held.tmp" && mv "$W/held.tmp" "$W/held"
          while [ ! -e "$W/go" ]; do sleep 0.02; done
        }
        if [ "$when" = before ]; then hold "$@"; exec "$REAL" "$@"; fi
        "$REAL" "$@"; rc=$?; hold "$@"; exit $rc
      fi ;;
  esac
fi
exec "$REAL" "$@"
)")
                        .arg(dir, name, real.value(name, tool(name)))
                        .toUtf8());
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
    QString dir() const { return m_dir; }
    void arm(const QString &name, const QString &pattern, bool after) {
        for (const QString &f : QDir(m_dir).entryList({"arm-*", "claimed-*", "held*", "go"}, QDir::Files))
            QFile::remove(m_dir + '/' + f);
        QFile f(m_dir + "/arm-" + name);
        if (f.open(QIODevice::WriteOnly))
            f.write((after ? "after\n" : "before\n") + pattern.toUtf8() + '\n');
    }
    // The held run's process and its arguments, once it is held.
    bool waitHeld(pid_t &pid, QString &args) {
        QFile f(m_dir + "/held");
        if (!waitUntil([&] { return f.exists(); }, kStateTimeout) || !f.open(QIODevice::ReadOnly))
            return false;
        const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        pid = pid_t(lines.value(0).toInt());
        args = lines.value(1);
        return pid > 0;
    }
    void release() {
        QFile f(m_dir + "/go");
        f.open(QIODevice::WriteOnly);
    }
    // Whether a held run's process has ended: it is gone, or waits to be reaped.
    static bool ended(pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
    }

private:
    QString m_dir;
};

} // namespace tovi::netlab
