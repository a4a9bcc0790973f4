/*
 * Compares each sample of byte counters with the one before it and moves between three states:
 * idle, waiting for a reply, and marked as not answering.
 */
#include "vpn/ServerReplyWatch.h"

#include <cmath>

namespace tovi {

ServerReplyWatch::ServerReplyWatch(QList<int> keepaliveIntervals) : m_keepalives(std::move(keepaliveIntervals)) {
    if (m_keepalives.isEmpty())
        m_keepalives = {0};
}

// With one peer at an interval of 25 s and a span of 60 s this gives 1 passive and 2 + 1
// persistent keepalives, so 4 * 32 = 128 bytes.
quint64 ServerReplyWatch::keepaliveAllowance(double seconds) const {
    const double span = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    quint64 count = 0;
    for (int interval : m_keepalives) {
        count += 1;
        if (interval > 0)
            count += quint64(std::floor(span / interval)) + 1;
    }
    return count * keepaliveBytes;
}

ServerReplyWatch::Result ServerReplyWatch::note(const Sample &s) {
    // Counters that restarted (a new epoch, or smaller) count from zero; so
    // does the first sample, as a tunnel's counters start with it.
    const bool continues =
        m_last && m_last->epoch == s.epoch && s.received >= m_last->received && s.sent >= m_last->sent;
    const Sample before = continues ? *m_last : Sample{s.epoch, 0, 0, s.at};
    m_last = s;
    // Tested before the wait and the mark, so that received bytes end either one.
    if (s.received > before.received) {
        m_waitingSince.reset();
        m_noReply = false;
        return {};
    }
    if (m_noReply)
        return {true, std::nullopt};
    if (m_waitingSince) {
        m_noReply = s.at - *m_waitingSince >= noReplyAfterSeconds;
        return {m_noReply, std::nullopt};
    }
    if (s.sent - before.sent > keepaliveAllowance(s.at - before.at)) {
        m_waitingSince = s.at;
        return {false, s.at + noReplyAfterSeconds};
    }
    return {};
}

} // namespace tovi
