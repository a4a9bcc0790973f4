#pragma once

#include "base/Clock.h"
#include "update/ombrel/UpdateEngine.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>
#include <variant>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace tovi {

// The update engine of a packaged Linux install: a JSON feed over HTTPS, a
// Debian package signed with the release key (Ed25519, detached), installed
// through the system package tool after the administrator agrees. Nothing
// reaches the package tool unless its signature, name and version check out.
class DebUpdateEngine final : public QObject, public ombrel::UpdateEngine {
    Q_OBJECT
public:
    struct Options {
        // Asks the app to end once the new version is installed and started.
        std::function<void()> requestAppTermination;
        // Starts the new version, detached; it waits until this process has ended.
        std::function<bool(const QString &program, const QStringList &arguments)> startDetached;
        // The running executable (whose owning package decides whether we may install).
        QString executablePath;
        // The build we run; offers must be newer.
        QString currentBuild;
        // Defaults to $XDG_CACHE_HOME/tovi/updates.
        QString downloadDir;
        double stallTimeout = 30.0;
        qint64 maxFeedBytes = 1 << 20;
        qint64 maxPackageBytes = qint64(1) << 30;
    };

    struct FeedItem {
        QString version;
        QString build;
        QUrl url;
        qint64 length = 0;
        QString signature;
    };

    static ombrel::UpdateEngineFactory factory(Options options);

    DebUpdateEngine(ombrel::UpdateUserDriver &driver, ombrel::UpdateEngineDelegate &delegate, Options options);
    ~DebUpdateEngine() override;

    void setAutomaticallyChecksForUpdates(bool) override {}
    std::optional<Error> start() override;
    bool sessionInProgress() const override { return m_state != State::idle; }
    bool canCheckForUpdates() const override { return m_state == State::idle; }
    void checkForUpdates() override { beginCheck(ombrel::UpdateCheckKind::userInitiated); }
    void checkForUpdatesInBackground() override { beginCheck(ombrel::UpdateCheckKind::background); }

    // The feed's items, or a message saying what is wrong with it.
    static std::variant<QList<FeedItem>, QString> parseFeed(const QByteArray &json, qint64 maxPackageBytes);
    // Debian version order (dpkg's rules): negative, zero or positive.
    static int compareVersions(const QString &a, const QString &b);
    static bool isValidVersion(const QString &v);

    QString packagePath() const;

private:
    enum class State { idle, checking, offered, downloading, verifying, readyToInstall, installing };

    void beginCheck(ombrel::UpdateCheckKind kind);
    void onFeedFinished();
    void offer(const FeedItem &item);
    void onOfferReply(quint64 session, ombrel::UpdateChoice choice);
    void startDownload();
    void onDownloadData();
    void onDownloadFinished();
    QCoro::Task<void> verify(quint64 session);
    void onInstallReply(quint64 session, ombrel::UpdateChoice choice);
    QCoro::Task<void> install(quint64 session);
    void fail(qint64 code, const QString &message);
    void finishCycle(const std::optional<Error> &error);
    void armStallTimer();
    void dropReply();
    void removeFiles();
    void endSession();

    ombrel::UpdateUserDriver &m_driver;
    ombrel::UpdateEngineDelegate &m_delegate;
    Options m_options;
    QNetworkAccessManager *m_nam = nullptr;
    State m_state = State::idle;
    quint64 m_session = 0;
    bool m_cycleOpen = false;
    ombrel::UpdateCheckKind m_kind = ombrel::UpdateCheckKind::userInitiated;
    QNetworkReply *m_reply = nullptr;
    QByteArray m_feedBody;
    QString m_stallReason;
    TimerHandle m_stallTimer;
    FeedItem m_item;
    QFile *m_file = nullptr;
    qint64 m_received = 0;
    QString m_abortReason;
};

} // namespace tovi
