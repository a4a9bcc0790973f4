#pragma once
// What the app publishes of one connection, as the window and the tray read
// it: after every change of AppState's records, the profile's record (none
// once removed) and the overall status. Only changes are kept.
#include "app/AppState.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

namespace tovi::netlab {

class PublishedRecords {
public:
    struct Entry {
        std::optional<VPNStatus::Kind> record; // none: no record
        bool noReply = false;
        VPNStatus::Kind overall = VPNStatus::Kind::disconnected;
        bool operator==(const Entry &) const = default;
        // The window shows the tunnel as ended: Connect on the card, or a
        // disconnected or failed header.
        bool showsEnded() const {
            return !record || *record == VPNStatus::Kind::disconnected || *record == VPNStatus::Kind::error ||
                   overall == VPNStatus::Kind::disconnected || overall == VPNStatus::Kind::error;
        }
    };

    explicit PublishedRecords(const QUuid &id) : m_id(id) {
        note();
        QObject::connect(&AppState::shared(), &AppState::connsChanged, &m_context, [this] { note(); });
    }

    const QList<Entry> &seen() const { return m_seen; }
    // The first entry from `from` on that `pred` accepts, or -1.
    qsizetype indexOf(const std::function<bool(const Entry &)> &pred, qsizetype from = 0) const {
        for (qsizetype i = from; i < m_seen.size(); ++i)
            if (pred(m_seen[i]))
                return i;
        return -1;
    }
    // The no-reply mark as it changed: {false, true, false} is marked once, then cleared.
    QList<bool> noReplyChanges() const {
        QList<bool> out;
        for (const Entry &e : m_seen)
            if (out.isEmpty() || out.last() != e.noReply)
                out << e.noReply;
        return out;
    }
    // "connected > connected(no reply) > disconnecting | overall disconnecting > none", for failure messages.
    std::string text() const {
        QStringList out;
        for (const Entry &e : m_seen)
            out << QStringLiteral("%1%2/%3")
                       .arg(e.record ? name(*e.record) : QStringLiteral("none"),
                            e.noReply ? QStringLiteral("(no reply)") : QString(), name(e.overall));
        return out.join(QStringLiteral(" > ")).toStdString();
    }

private:
    static QString name(VPNStatus::Kind k) {
        switch (k) {
        case VPNStatus::Kind::connected: return QStringLiteral("connected");
        case VPNStatus::Kind::connecting: return QStringLiteral("connecting");
        case VPNStatus::Kind::disconnecting: return QStringLiteral("disconnecting");
        case VPNStatus::Kind::disconnected: return QStringLiteral("disconnected");
        case VPNStatus::Kind::error: return QStringLiteral("error");
        }
        return {};
    }
    void note() {
        const AppState &app = AppState::shared();
        Entry e;
        if (const auto c = app.conn(m_id)) {
            e.record = c->status.kind();
            e.noReply = c->noReply;
        }
        e.overall = app.overallStatus().kind();
        if (m_seen.isEmpty() || m_seen.last() != e)
            m_seen << e;
    }

    QUuid m_id;
    QObject m_context;
    QList<Entry> m_seen;
};

} // namespace tovi::netlab
