#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

namespace tovi {

// The send state of the Logs tab's debug report. It lives for the process,
// not the page, so an upload still running when the page closes lands
// somewhere that exists and the next showing of the page tells its outcome.
class DebugLogSender : public QObject {
    Q_OBJECT
public:
    static DebugLogSender &shared();

    bool isSending() const { return m_isSending; }
    const std::optional<QString> &sentCode() const { return m_sentCode; }
    bool failed() const { return m_failed; }

    // Uploads `logs` unless an upload runs, the cooldown is on or there is
    // nothing to send; those cases change nothing. The text is taken as
    // given and not rebuilt, whatever happens to the log meanwhile.
    void send(const QString &logs);

    // The paired vault id and nickname; empty texts when not paired.
    std::function<std::pair<QString, QString>()> identity;

Q_SIGNALS:
    void changed();

private:
    void finish(std::optional<QString> code);

    bool m_isSending = false;
    std::optional<QString> m_sentCode;
    bool m_failed = false;
};

} // namespace tovi
