/*
 * Takes an update from the feed to the installed package as a state machine on one object.
 * beginCheck loads the feed, onFeedFinished picks a build and offers it, and the user's reply
 * leads through startDownload and verify to a second question and then to install. `m_state` says
 * which step may run next, while `m_session` lets replies and tool results from an earlier session
 * be recognised and dropped. Failures end in `fail`, which cleans up, returns to idle and reports.
 */
#include "update/ombrel/DebUpdateEngine.h"

#include "base/AppInfo.h"
#include "platform/PackageTool.h"
#include "platform/UserDefaults.h"
#include "storage/PrivateHTTPSession.h"
#include "update/ombrel/OmbrelLog.h"
#include "update/ombrel/UpdateConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <sodium.h>

namespace tovi {

using namespace ombrel;

namespace {

void log(const QString &text, LogType type = LogType::Info) {
    logLine("Ombrel", type, text);
}

// The weight of a character in dpkg's ordering. Digits and the end of the text weigh 0, "~" sorts
// before the end, letters use their code, and other signs come after the letters: "+" is 43 + 256
// = 299, while "z" is 122.
int order(char c) {
    if (c >= '0' && c <= '9')
        return 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return c;
    if (c == '~')
        return -1;
    if (c)
        return c + 256;
    return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// dpkg's comparison of one upstream or revision part.
int compareParts(const QByteArray &a, const QByteArray &b) {
    // QByteArray ends its data with a null, so the loops can use it as the end marker.
    const char *pa = a.constData();
    const char *pb = b.constData();
    while (*pa || *pb) {
        int firstDiff = 0;
        // Compares the stretch before the next number. Both pointers advance only over non-digits
        // of equal weight, as a digit or the end weighs 0 and a non-digit does not, so neither
        // runs past its end. For "1.0~rc1" against "1.0", the "~" meets the end, -1 against 0, and
        // the first sorts lower.
        while ((*pa && !isDigit(*pa)) || (*pb && !isDigit(*pb))) {
            const int ac = order(*pa);
            const int bc = order(*pb);
            if (ac != bc)
                return ac - bc;
            ++pa;
            ++pb;
        }
        // Leading zeros do not count, so "007" equals "7".
        while (*pa == '0')
            ++pa;
        while (*pb == '0')
            ++pb;
        // The first differing digit matters only if both numbers have the same length. For "10"
        // against "9" it is noted as '1' - '9' = -8, but then the first number still has a digit
        // left and wins with 1.
        while (isDigit(*pa) && isDigit(*pb)) {
            if (!firstDiff)
                firstDiff = *pa - *pb;
            ++pa;
            ++pb;
        }
        if (isDigit(*pa))
            return 1;
        if (isDigit(*pb))
            return -1;
        if (firstDiff)
            return firstDiff;
    }
    return 0;
}

struct SplitVersion {
    quint64 epoch = 0;
    QByteArray upstream;
    QByteArray revision;
};

// Cuts at the first colon and the last dash: "1:2.3-4-1" gives epoch 1, upstream "2.3-4" and
// revision "1". Without a dash the revision is empty, which compareParts treats as equal to "0".
SplitVersion split(const QString &v) {
    SplitVersion s;
    QByteArray rest = v.toLatin1();
    const qsizetype colon = rest.indexOf(':');
    if (colon >= 0) {
        s.epoch = rest.left(colon).toULongLong();
        rest = rest.mid(colon + 1);
    }
    const qsizetype dash = rest.lastIndexOf('-');
    if (dash >= 0) {
        s.revision = rest.mid(dash + 1);
        rest = rest.left(dash);
    }
    s.upstream = rest;
    return s;
}

QString packageFileName() { return QStringLiteral("tovi-update.deb"); }

} // namespace

// The returned function holds its own copy of the options, so it can outlive the caller's and
// build more than one engine.
UpdateEngineFactory DebUpdateEngine::factory(Options options) {
    return [options](UpdateUserDriver &driver, UpdateEngineDelegate &delegate) -> std::unique_ptr<UpdateEngine> {
        return std::make_unique<DebUpdateEngine>(driver, delegate, options);
    };
}

DebUpdateEngine::DebUpdateEngine(UpdateUserDriver &driver, UpdateEngineDelegate &delegate, Options options)
    : m_driver(driver), m_delegate(delegate), m_options(std::move(options)) {
    // Options left empty get their defaults here, so the other methods use them without testing.
    if (m_options.executablePath.isEmpty())
        m_options.executablePath = QCoreApplication::applicationFilePath();
    if (m_options.currentBuild.isEmpty())
        m_options.currentBuild = AppInfo::buildVersion();
    if (m_options.downloadDir.isEmpty())
        m_options.downloadDir =
            QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/tovi/updates");
    if (!m_options.startDetached)
        m_options.startDetached = [](const QString &program, const QStringList &args) {
            return QProcess::startDetached(program, args);
        };
    // The session is released from its owner and becomes a child of this object, which deletes it.
    // The redirect policy refuses to go from https to http.
    m_nam = makeURLSession().release();
    m_nam->setParent(this);
    m_nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

DebUpdateEngine::~DebUpdateEngine() {
    // Makes the session number of any outstanding callback stale before the reply is dropped. The
    // files stay while a package is being installed, because the tool may still be reading them.
    ++m_session;
    m_stallTimer.cancel();
    dropReply();
    // A package left behind could never be installed by a later session.
    if (m_state != State::installing)
        removeFiles();
}

std::optional<Error> DebUpdateEngine::start() {
    if (sodium_init() < 0)
        return UpdateError(UpdateErrorCode::notConfigured, QStringLiteral("The signature library could not start."));
    return std::nullopt;
}

QString DebUpdateEngine::packagePath() const { return m_options.downloadDir + QLatin1Char('/') + packageFileName(); }

bool DebUpdateEngine::isValidVersion(const QString &v) {
    // The same shape as isPlainVersion allows in the installer, so a build accepted here is not
    // refused there for its form: an epoch of 1 to 9 digits if present, then a digit and up to 62
    // more characters.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{1,9}:)?[0-9][A-Za-z0-9.+~-]{0,62}")));
    return re.match(v).hasMatch();
}

// Returns -1, 0 or 1. The epoch outweighs the rest, so "1:0.1" is newer than "9.0"; after it, the
// revision is looked at only when the upstream parts are equal.
int DebUpdateEngine::compareVersions(const QString &a, const QString &b) {
    const SplitVersion va = split(a);
    const SplitVersion vb = split(b);
    if (va.epoch != vb.epoch)
        return va.epoch < vb.epoch ? -1 : 1;
    if (const int c = compareParts(va.upstream, vb.upstream))
        return c < 0 ? -1 : 1;
    const int c = compareParts(va.revision, vb.revision);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Returns either the items or a message. One bad item rejects the whole feed, so callers do not
// see a partly read list.
std::variant<QList<DebUpdateEngine::FeedItem>, QString> DebUpdateEngine::parseFeed(const QByteArray &json,
                                                                                    qint64 maxPackageBytes) {
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
    if (perr.error != QJsonParseError::NoError)
        return QStringLiteral("The update feed is not valid JSON (%1).").arg(perr.errorString());
    if (!doc.isObject() || !doc.object().value(QLatin1String("items")).isArray())
        return QStringLiteral("The update feed has no list of items.");
    QList<FeedItem> items;
    const QJsonArray array = doc.object().value(QLatin1String("items")).toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        // Items are numbered from 1 in messages, so index 0 is reported as "Item 1".
        const auto bad = [i](const QString &what) {
            return QStringLiteral("Item %1 of the update feed %2.").arg(i + 1).arg(what);
        };
        if (!array.at(i).isObject())
            return bad(QStringLiteral("is not an object"));
        const QJsonObject o = array.at(i).toObject();
        for (const char *key : {"version", "build", "url", "signature"}) {
            if (!o.value(QLatin1String(key)).isString() || o.value(QLatin1String(key)).toString().isEmpty())
                return bad(QStringLiteral("has no text \"%1\"").arg(QLatin1String(key)));
        }
        FeedItem item;
        item.version = o.value(QLatin1String("version")).toString();
        item.build = o.value(QLatin1String("build")).toString();
        item.signature = o.value(QLatin1String("signature")).toString();
        if (!isValidVersion(item.build))
            return bad(QStringLiteral("has an invalid build \"%1\"").arg(item.build));
        item.url = QUrl(o.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        if (!item.url.isValid() || item.url.scheme() != QLatin1String("https") || item.url.host().isEmpty())
            return bad(QStringLiteral("has a package address that is not https"));
        const QJsonValue length = o.value(QLatin1String("length"));
        // A value that is not a number becomes -1 and fails. The range is tested before the
        // conversion to qint64, which is therefore in range; the last test refuses fractions, as
        // 1000.5 would come back as 1000.
        const double l = length.toDouble(-1);
        if (!length.isDouble() || l < 1 || l > double(maxPackageBytes) || l != double(qint64(l)))
            return bad(QStringLiteral("has no valid length"));
        item.length = qint64(l);
        items << item;
    }
    return items;
}

void DebUpdateEngine::beginCheck(UpdateCheckKind kind) {
    // A check requested while a session is in progress is dropped without a report, even when the
    // user asked for it.
    if (m_state != State::idle)
        return;
    ++m_session;
    m_state = State::checking;
    m_kind = kind;
    // Stays true until finishCycle has reported the end of this check, so that the delegate hears
    // of it once.
    m_cycleOpen = true;
    if (kind == UpdateCheckKind::userInitiated)
        m_driver.showUserInitiatedUpdateCheck({});

    const std::optional<QString> feed = m_delegate.feedURLString();
    const std::optional<QString> keyText = UpdateConfig::publicKeyText();
    if (!feed || !keyText) {
        fail(UpdateErrorCode::notConfigured, QStringLiteral("This build of Tovi has no update service."));
        return;
    }
    // A broken key never means "no check": it refuses every update.
    if (!UpdateConfig::decodePublicKey(*keyText)) {
        fail(UpdateErrorCode::notConfigured,
             QStringLiteral("The update signing key setting is not a valid Ed25519 key; updates are refused."));
        return;
    }
    const QUrl url(*feed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        fail(UpdateErrorCode::feed, QStringLiteral("The update feed address is not an https address."));
        return;
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Both are left over from the previous request. An old abort reason would make onFeedFinished
    // report a failure that did not happen.
    m_feedBody.clear();
    m_abortReason.clear();
    m_reply = m_nam->get(request);
    m_stallReason = QStringLiteral("The update server did not answer.");
    armStallTimer();
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        m_feedBody += m_reply->readAll();
        armStallTimer();
        // Checked while data arrives, so an oversized feed is stopped early. abort() also emits
        // finished, and onFeedFinished then reports the reason set here.
        if (m_feedBody.size() > m_options.maxFeedBytes) {
            m_abortReason = QStringLiteral("The update feed is larger than %1 bytes.").arg(m_options.maxFeedBytes);
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, &DebUpdateEngine::onFeedFinished);
}

// Restarted whenever data arrives, so it limits the silence between two pieces, not the length of
// the transfer. The feed and the package share it and differ in `m_stallReason`.
void DebUpdateEngine::armStallTimer() {
    m_stallTimer.cancel();
    const quint64 session = m_session;
    m_stallTimer = Clock::shared().after(
        m_options.stallTimeout,
        [this, session] {
            // A timer from an earlier session, or one that fires after the reply has ended, must
            // not abort a newer request.
            if (session != m_session || !m_reply)
                return;
            m_abortReason = m_stallReason;
            m_reply->abort();
        },
        this);
}

void DebUpdateEngine::dropReply() {
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    // Cleared and disconnected before the abort, because abort() emits finished and would
    // otherwise run a finish handler for a reply that is being given up.
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void DebUpdateEngine::onFeedFinished() {
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    m_stallTimer.cancel();
    // Deletion waits for the event loop, so `reply` can still be read below.
    reply->deleteLater();
    if (m_state != State::checking)
        return;
    // Comes first because an aborted reply also carries a general network error, which would hide
    // the real reason.
    if (!m_abortReason.isEmpty()) {
        fail(UpdateErrorCode::feed, m_abortReason);
        return;
    }
    m_feedBody += reply->readAll();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt reports an error for answers such as 404 too. Those have a status and fall through to the
    // next test, so this one is left with failures that brought no HTTP answer.
    if (reply->error() != QNetworkReply::NoError && httpStatus == 0) {
        fail(UpdateErrorCode::feed, QStringLiteral("The update feed could not be loaded: %1").arg(reply->errorString()));
        return;
    }
    if (httpStatus != 200) {
        fail(UpdateErrorCode::feed, QStringLiteral("The update feed answered with HTTP status %1.").arg(httpStatus));
        return;
    }
    auto parsed = parseFeed(m_feedBody, m_options.maxPackageBytes);
    m_feedBody.clear();
    if (auto *message = std::get_if<QString>(&parsed)) {
        fail(UpdateErrorCode::feed, *message);
        return;
    }
    m_delegate.didFinishLoadingFeed();

    const auto &items = std::get<QList<FeedItem>>(parsed);
    const FeedItem *best = nullptr;
    // Finds the highest build above the current one, whatever the order of the feed. With "1.2"
    // running and 1.1, 1.3 and 1.10 listed, 1.1 is passed over, 1.3 is taken and 1.10 replaces it.
    for (const FeedItem &item : items) {
        if (compareVersions(item.build, m_options.currentBuild) <= 0)
            continue;
        if (!best || compareVersions(item.build, best->build) > 0)
            best = &item;
    }
    const QString skipped = UserDefaults::shared().string(UpdateConfig::skippedBuildKey).value_or(QString());
    // A skipped build silences only itself: a higher one is offered again, but no lower one takes
    // its place. This applies to checks started by the user as well.
    if (!best || (!skipped.isEmpty() && compareVersions(best->build, skipped) == 0)) {
        m_state = State::idle;
        const UpdateError none(noUpdateErrorCode, QStringLiteral("You're up to date."));
        m_delegate.didNotFindUpdate(none);
        m_delegate.updaterDidNotFindUpdate();
        m_driver.showUpdateNotFound(none, {});
        finishCycle(std::nullopt);
        return;
    }
    offer(*best);
}

void DebUpdateEngine::offer(const FeedItem &item) {
    m_item = item;
    // Set before the driver receives the callback, so that an answer given from within
    // showUpdateFound is already accepted.
    m_state = State::offered;
    const UpdateItem shown{item.version, item.build};
    log(QStringLiteral("[Ombrel] offer %1 (build %2)").arg(item.version, item.build));
    m_delegate.didFindValidUpdate(shown);
    const quint64 session = m_session;
    QPointer<DebUpdateEngine> self(this);
    m_driver.showUpdateFound(shown, UpdateOfferState{m_kind == UpdateCheckKind::userInitiated},
                             [self, session](UpdateChoice choice) {
                                 if (self)
                                     self->onOfferReply(session, choice);
                             });
    // The check ends with the offer, although the session goes on. A later failure in the download
    // finds the cycle closed and does not report it a second time.
    finishCycle(std::nullopt);
}

void DebUpdateEngine::onOfferReply(quint64 session, UpdateChoice choice) {
    // The first answer changes the state, so a repeated one is dropped, as is one from an earlier
    // session.
    if (session != m_session || m_state != State::offered)
        return;
    switch (choice) {
    case UpdateChoice::install:
        startDownload();
        return;
    case UpdateChoice::skip:
        UserDefaults::shared().setValue(UpdateConfig::skippedBuildKey, m_item.build);
        endSession();
        return;
    case UpdateChoice::dismiss:
        endSession();
        return;
    }
}

void DebUpdateEngine::startDownload() {
    m_state = State::downloading;
    // Clears what an earlier attempt left behind; the rename at the end of the download would fail
    // if the target name were taken.
    removeFiles();
    QDir dir;
    if (!dir.mkpath(m_options.downloadDir) ||
        !QFile::setPermissions(m_options.downloadDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        fail(UpdateErrorCode::download, QStringLiteral("The download folder %1 cannot be created.").arg(m_options.downloadDir));
        return;
    }
    // Data goes into a ".part" file that gets its final name only once its length is right, so
    // packagePath() does not show a half-finished download.
    m_file = new QFile(packagePath() + QStringLiteral(".part"), this);
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(UpdateErrorCode::download, QStringLiteral("The update cannot be saved: %1").arg(m_file->errorString()));
        return;
    }
    m_file->setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    m_received = 0;
    m_abortReason.clear();
    m_driver.showDownloadInitiated({});
    m_driver.showDownloadDidReceiveExpectedContentLength(quint64(m_item.length));

    QNetworkRequest request(m_item.url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    m_reply = m_nam->get(request);
    m_stallReason = QStringLiteral("The download stalled.");
    armStallTimer();
    connect(m_reply, &QNetworkReply::readyRead, this, &DebUpdateEngine::onDownloadData);
    connect(m_reply, &QNetworkReply::finished, this, &DebUpdateEngine::onDownloadFinished);
}

void DebUpdateEngine::onDownloadData() {
    if (!m_reply || !m_abortReason.isEmpty())
        return;
    armStallTimer();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before anything is written, so that the text of an error page does not end up in the
    // package file.
    if (status != 200) {
        m_abortReason = QStringLiteral("The update server answered with HTTP status %1.").arg(status);
        m_reply->abort();
        return;
    }
    // Read no further than announced.
    const QByteArray data = m_reply->read(m_item.length - m_received + 1);
    // The read asks for one byte more than is still due. With 1000 bytes announced and 900
    // received it asks for 101, and if it gets them the total of 1001 shows that the file is too
    // long.
    if (m_received + data.size() > m_item.length) {
        m_abortReason = QStringLiteral("The update is larger than the feed announced (%1 bytes).").arg(m_item.length);
        m_reply->abort();
        return;
    }
    if (m_file->write(data) != data.size()) {
        m_abortReason = QStringLiteral("The update cannot be saved: %1").arg(m_file->errorString());
        m_reply->abort();
        return;
    }
    m_received += data.size();
    if (!data.isEmpty())
        m_driver.showDownloadDidReceiveData(quint64(data.size()));
}

void DebUpdateEngine::onDownloadFinished() {
    // Collects data for which no further readyRead came. It also tests the status of an answer
    // without a body, which had no other occasion for it.
    if (m_reply && m_abortReason.isEmpty() && m_reply->error() == QNetworkReply::NoError)
        onDownloadData();
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    m_stallTimer.cancel();
    reply->deleteLater();
    if (m_state != State::downloading)
        return;
    if (!m_abortReason.isEmpty()) {
        fail(UpdateErrorCode::download, m_abortReason);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        fail(UpdateErrorCode::download, QStringLiteral("The download failed: %1").arg(reply->errorString()));
        return;
    }
    // Catches a download that is too short; one that is too long was already stopped in
    // onDownloadData.
    if (m_received != m_item.length) {
        fail(UpdateErrorCode::download, QStringLiteral("The download has %1 bytes; the feed announced %2.")
                                            .arg(m_received)
                                            .arg(m_item.length));
        return;
    }
    // QFile buffers its writes, so a full disk may show up only here. It has to be noticed before
    // the file gets its final name.
    if (!m_file->flush()) {
        fail(UpdateErrorCode::download, QStringLiteral("The update cannot be saved: %1").arg(m_file->errorString()));
        return;
    }
    m_file->close();
    if (!m_file->rename(packagePath())) {
        fail(UpdateErrorCode::download, QStringLiteral("The update cannot be saved: %1").arg(m_file->errorString()));
        return;
    }
    delete m_file;
    m_file = nullptr;
    m_state = State::verifying;
    m_driver.showDownloadDidStartExtractingUpdate();
    QCoro::connect(verify(m_session), this, [] {});
}

QCoro::Task<void> DebUpdateEngine::verify(quint64 session) {
    const auto refuse = [this](const QString &why) {
        fail(UpdateErrorCode::verification, QString::fromUtf8("The update was refused: %1").arg(why));
    };
    const std::optional<QByteArray> key = UpdateConfig::decodePublicKey(UpdateConfig::publicKeyText().value_or(QString()));
    if (!key) {
        refuse(QString::fromUtf8("the signing key setting is not a valid Ed25519 key."));
        co_return;
    }
    const auto signature =
        QByteArray::fromBase64Encoding(m_item.signature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // crypto_sign_verify_detached takes no length for the signature, so the size must be right
    // before the call. The key's form was checked by decodePublicKey.
    if (!signature || signature.decoded.size() != crypto_sign_BYTES) {
        refuse(QString::fromUtf8("its signature is missing or malformed."));
        co_return;
    }
    {
        QFile file(packagePath());
        // The size is compared again because the file has been closed and is now opened by name.
        if (!file.open(QIODevice::ReadOnly) || file.size() != m_item.length) {
            refuse(QString::fromUtf8("the downloaded file cannot be read."));
            co_return;
        }
        const uchar *bytes = file.size() > 0 ? file.map(0, file.size()) : nullptr;
        if (!bytes) {
            refuse(QString::fromUtf8("the downloaded file cannot be read."));
            co_return;
        }
        // The signature comes before the package fields, so the package tool is not run on a file
        // that fails it. The mapping must last until this call returns.
        const int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.decoded.constData()),
                                                   bytes, quint64(file.size()),
                                                   reinterpret_cast<const unsigned char *>(key->constData()));
        file.unmap(const_cast<uchar *>(bytes));
        if (rc != 0) {
            refuse(QString::fromUtf8("its signature does not match the release key."));
            co_return;
        }
    }
    QPointer<DebUpdateEngine> self(this);
    const std::optional<PackageTool::Fields> fields = co_await PackageTool::shared().readFields(packagePath());
    // The engine may be gone or in another session after the wait. `self` is tested first, because
    // the other two tests read members.
    if (!self || session != m_session || m_state != State::verifying)
        co_return;
    if (!fields) {
        refuse(QString::fromUtf8("it is not a readable Debian package."));
        co_return;
    }
    if (fields->package != QLatin1String("tovi")) {
        refuse(QString::fromUtf8("it is the package \"%1\", not \"tovi\".").arg(fields->package));
        co_return;
    }
    // The fields come from the signed file, while the build comes from the feed. Comparing them as
    // text matches the test that the installer makes.
    if (fields->version != m_item.build) {
        refuse(QString::fromUtf8("it holds version %1, not %2.").arg(fields->version, m_item.build));
        co_return;
    }
    m_state = State::readyToInstall;
    m_driver.showReadyToInstallAndRelaunch([self, session](UpdateChoice choice) {
        if (self)
            self->onInstallReply(session, choice);
    });
}

void DebUpdateEngine::onInstallReply(quint64 session, UpdateChoice choice) {
    if (session != m_session || m_state != State::readyToInstall)
        return;
    if (choice == UpdateChoice::install) {
        m_state = State::installing;
        QCoro::connect(install(session), this, [] {});
        return;
    }
    if (choice == UpdateChoice::skip)
        UserDefaults::shared().setValue(UpdateConfig::skippedBuildKey, m_item.build);
    // Reached for skip and dismiss. endSession does not delete files, so the package is removed
    // here, and a later session downloads it again.
    removeFiles();
    endSession();
}

QCoro::Task<void> DebUpdateEngine::install(quint64 session) {
    QPointer<DebUpdateEngine> self(this);
    PackageTool &tool = PackageTool::shared();
    const std::optional<QString> owner = co_await tool.owningPackage(m_options.executablePath);
    if (!self || session != m_session)
        co_return;
    // An empty `owner` also differs from the name, so a program file that no package owns ends
    // here too.
    if (owner != QLatin1String("tovi")) {
        fail(UpdateErrorCode::notPackaged,
             QString::fromUtf8("This copy of Tovi (%1) was not installed from its package, so it cannot update itself. "
                            "Build or install the new version the way this one was installed.")
                 .arg(m_options.executablePath));
        co_return;
    }
    // Made absolute because another process opens it and may have a different working directory.
    const QString path = QFileInfo(packagePath()).absoluteFilePath();
    log(QString::fromUtf8("[Ombrel] installing %1").arg(path));
    // Root checks the file again on its own copy: ours may have been swapped
    // since we verified it. (Built before the co_await: GCC 12 miscompiles a
    // braced list inside it.)
    PackageTool::InstallRequest request;
    request.installer = PackageTool::installerFor(m_options.executablePath);
    request.package = path;
    request.version = m_item.build;
    request.signature = m_item.signature;
    const PackageTool::Result result = co_await tool.install(request);
    if (!self || session != m_session)
        co_return;
    if (!result.ok) {
        fail(UpdateErrorCode::installation, QString::fromUtf8("The update was not installed: %1").arg(result.message));
        co_return;
    }
    removeFiles();
    m_driver.showInstallingUpdate(false, {});
    // The new process is given the id of this one, which is still running: termination is
    // requested only at the end.
    const bool relaunched = m_options.startDetached(
        m_options.executablePath,
        {QString::fromUtf8("--wait-for-pid"), QString::number(QCoreApplication::applicationPid())});
    // The package is installed by now, so a failed start is logged and passed to the driver
    // instead of going through `fail`.
    if (!relaunched)
        log(QString::fromUtf8("[Ombrel] the new version could not be started; start Tovi again"), LogType::Error);
    m_driver.showUpdateInstalledAndRelaunched(relaunched, {});
    m_state = State::idle;
    if (m_options.requestAppTermination)
        m_options.requestAppTermination();
}

// The common end of failures, usable with or without an open reply or file. The reply is dropped
// before the files are removed, so no data handler can run on a deleted `m_file`.
void DebUpdateEngine::fail(qint64 code, const QString &message) {
    const UpdateError error(code, message);
    log(QStringLiteral("[Ombrel] %1").arg(message), LogType::Error);
    m_stallTimer.cancel();
    dropReply();
    removeFiles();
    m_state = State::idle;
    m_driver.showUpdaterError(error, {});
    m_delegate.didAbortWithError(error);
    finishCycle(error);
}

void DebUpdateEngine::finishCycle(const std::optional<Error> &error) {
    // Reports at most once for each beginCheck; further calls do nothing.
    if (!m_cycleOpen)
        return;
    m_cycleOpen = false;
    m_delegate.didFinishUpdateCycle(m_kind, error);
}

void DebUpdateEngine::removeFiles() {
    if (m_file) {
        m_file->close();
        m_file->remove();
        delete m_file;
        m_file = nullptr;
    }
    // Removed by name as well, since a file from an earlier run has no `m_file` pointing to it. A
    // missing file is no error here.
    QFile::remove(packagePath() + QStringLiteral(".part"));
    QFile::remove(packagePath());
}

// Ends a session without a report, as `offer` takes care of closing the cycle. The session number
// stays the same; the idle state turns late replies away until beginCheck raises it.
void DebUpdateEngine::endSession() {
    m_stallTimer.cancel();
    dropReply();
    m_state = State::idle;
}

} // namespace tovi
