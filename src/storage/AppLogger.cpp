/*
 * Sends each log message two ways: emit() writes it to the system log on the calling thread, and
 * record() queues an entry for the in-memory list that append() maintains on the logger's own
 * thread. The static level functions do both through the shared logger. Helpers describe
 * exceptions as short text and turn a fixed set of Chinese messages into English.
 */
#include "storage/AppLogger.h"

#include "base/Clock.h"
#include "base/Error.h"
#include "base/Shared.h"

#include <QCoreApplication>
#include <QThread>

namespace tovi {

// The text gives type, domain and code but leaves out what(). For an exception that is not an
// Error, the code is 1 for a cancellation and 0 otherwise.
QString errDesc(const std::exception &e) {
    const QString type = errorTypeName(e);
    if (auto *err = dynamic_cast<const Error *>(&e))
        return QStringLiteral("type=%1, domain=%2, code=%3").arg(type, err->domain()).arg(err->code());
    // Errors without a domain of their own are reported under their type name.
    return QStringLiteral("type=%1, domain=%1, code=%2").arg(type).arg(dynamic_cast<const CancellationError *>(&e) ? 1 : 0);
}

// `failure` must not be null, as std::rethrow_exception requires. The last handler covers thrown
// values that do not derive from std::exception.
QString errDesc(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return errDesc(e);
    } catch (...) {
        return QStringLiteral("type=unknown");
    }
}

AppLogger &AppLogger::shared() {
    return SharedInstances::get<AppLogger>([] {
        auto logger = std::make_unique<AppLogger>();
        // The list belongs to the main thread even when a worker logs first.
        if (auto *app = QCoreApplication::instance())
            logger->moveToThread(app->thread());
        return logger;
    });
}

QString AppLogger::formatTimestamp(const QDateTime &t) {
    return t.toLocalTime().toString(QStringLiteral("MM/dd HH:mm:ss.zzz"));
}

// This name compiles only with Qt's lower-case emit macro switched off, so signals are raised with
// Q_EMIT.
void AppLogger::emit(LogType type, const QString &msg) {
    const QString stamp = formatTimestamp(Clock::shared().now());
    if (type == LogType::Debug)
        return;
    SystemLog &log = SystemLog::shared();
    if (!log.isEnabled(QStringLiteral("app"), type))
        return;
    log.write(QStringLiteral("app"), type, QStringLiteral("[%1] %2").arg(stamp, msg));
}

void AppLogger::record(LogLevel level, const QString &msg) {
    // The time is taken here, not in append(), so an entry shows when it was logged even if the
    // event loop is busy.
    LogEntry entry{QUuid::createUuid(), Clock::shared().now(), level, msg};
    // Always queued, also from the main thread, so the list is only touched
    // by the main thread in arrival order.
    QMetaObject::invokeMethod(this, [this, entry] { append(entry); }, Qt::QueuedConnection);
}

void AppLogger::append(const LogEntry &entry) {
    m_recentLogs.append(entry);
    // Each append adds one entry, so removing one is enough to hold a list that has reached
    // maxLogCount at that size.
    if (m_recentLogs.size() > maxLogCount)
        m_recentLogs.removeFirst();
    Q_EMIT recentLogsChanged();
}

// Changes the list directly on the calling thread, without the queue that record() uses, so call
// it on the logger's thread.
void AppLogger::setRecentLogs(const QList<LogEntry> &logs) {
    m_recentLogs = logs;
    Q_EMIT recentLogsChanged();
}

void AppLogger::info(const QString &msg) {
    shared().emit(LogType::Info, msg);
    shared().record(LogLevel::info, msg);
}

void AppLogger::warning(const QString &msg) {
    shared().emit(LogType::Default, msg);
    shared().record(LogLevel::warning, msg);
}

void AppLogger::error(const QString &msg) {
    shared().emit(LogType::Error, msg);
    shared().record(LogLevel::error, msg);
}

void AppLogger::success(const QString &msg) {
    // The tick goes only to the system log; the recorded entry has the bare text and the success
    // level.
    shared().emit(LogType::Info, QStringLiteral("✅ ") + msg);
    shared().record(LogLevel::success, msg);
}

// Tries whole messages first, then prefixes whose remainder is kept, then prefixes whose remainder
// is dropped. "[QVAPI] Handshake 失敗: HTTP 500" becomes "[QVAPI] Handshake failed: HTTP 500", while
// "[QVAPI] Handshake 異常: timeout" becomes just "[QVAPI] Handshake failed". Text that matches
// nothing is returned unchanged.
QString AppLogger::legacyEnglish(const QString &msg) {
    struct Pair {
        const char *from;
        const char *to;
    };
    static const Pair whole[] = {
        {"[更新] 初始化 (Ombrel facade)", "[Update] Initializing (Ombrel facade)"},
        {"[QVAPI] 配對身份不完整", "[QVAPI] Incomplete pairing identity"},
        {"[QVAPI] 加密密鑰未就緒", "[QVAPI] Encryption key not ready"},
        {"[QVAPI] Handshake 響應格式錯誤", "[QVAPI] Invalid handshake response format"},
        {"[QVAPI] appReqAccountKey: Vesk 尚未分發 AK", "[QVAPI] appReqAccountKey: Vesk has not distributed account key yet"},
    };
    for (const auto &p : whole)
        if (msg == QString::fromUtf8(p.from))
            return QString::fromUtf8(p.to);

    static const Pair replacePrefix[] = {
        {"[QVAPI] Handshake 失敗: HTTP ", "[QVAPI] Handshake failed: HTTP "},
        {"[QVAPI] Handshake 成功: tmp_id=", "[QVAPI] Handshake successful: tmp_id="},
    };
    for (const auto &p : replacePrefix) {
        const QString from = QString::fromUtf8(p.from);
        if (msg.startsWith(from)) {
            QString out = msg;
            return out.replace(from, QString::fromUtf8(p.to));
        }
    }
    static const Pair dropDetail[] = {
        {"[QVAPI] Handshake 異常: ", "[QVAPI] Handshake failed"},
        {"[QVAPI] appReqAccountKey 失敗: ", "[QVAPI] appReqAccountKey failed"},
    };
    for (const auto &p : dropDetail)
        if (msg.startsWith(QString::fromUtf8(p.from)))
            return QString::fromUtf8(p.to);
    return msg;
}

} // namespace tovi
