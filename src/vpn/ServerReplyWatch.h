#pragma once

#include <QList>
#include <QUuid>
#include <QtGlobal>
#include <optional>

namespace tovi {

// Whether a WireGuard server still answers, judged by the byte counters of
// its peer (or of a tunnel's peers together) as the traffic polls read them.
//
// A live peer answers every data packet within 10 s, with data or with its
// passive keepalive, and never answers a keepalive. So what counts is data:
// a sample whose sent bytes grew by more than keepalives alone could have
// sent, while received bytes stood still, starts a wait; received bytes still
// standing when the wait is over mean the server no longer answers, whether
// it never did or stopped. Any growth of received bytes ends both the wait
// and the mark. A tunnel that only sends keepalives, or nothing, is never
// marked.
//
// Pure bookkeeping: the caller takes the samples and keeps the timer that
// asks again when a wait ends.
class ServerReplyWatch {
public:
    static constexpr double noReplyAfterSeconds = 15.0;
    // A keepalive on the wire: header and authentication tag, no payload.
    static constexpr quint64 keepaliveBytes = 32;

    struct Sample {
        QUuid epoch;           // the counters start again from zero under a new one
        quint64 received = 0;
        quint64 sent = 0;
        double at = 0;         // monotonic seconds at which the counters were asked for
    };
    struct Result {
        bool noReply = false;
        // Set when this sample started a wait: when to ask again.
        std::optional<double> lookAt;
    };

    // One entry per peer the counters cover: its PersistentKeepalive
    // interval in seconds (0: off).
    explicit ServerReplyWatch(QList<int> keepaliveIntervals = {0});

    Result note(const Sample &sample);
    bool noReply() const { return m_noReply; }
    std::optional<double> waitingSince() const { return m_waitingSince; }

    // The most that keepalives alone can send in `seconds`: per peer one
    // passive keepalive (it answers data received before), plus the
    // persistent ones that fit.
    quint64 keepaliveAllowance(double seconds) const;

private:
    QList<int> m_keepalives;
    std::optional<Sample> m_last;
    std::optional<double> m_waitingSince;
    bool m_noReply = false;
};

} // namespace tovi
