/*
 * Turns a PKCS#12 bundle into PEM text for a client certificate, its private key and the remaining
 * certificates. The bundle is first parsed in memory with the OpenSSL library; if that yields no
 * result, it is staged in a temporary folder and handed to the openssl program, whose text output
 * is then cut into PEM blocks. Both routes choose the client certificate by comparing public keys
 * with the private key, so the order inside the bundle does not matter. Failure is reported as an
 * empty optional plus a log line, and an exception from starting the program is caught before it
 * reaches the caller.
 */
#include "import/ProfileImporter.h"

#include "storage/AppLogger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi {

namespace {

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state and each smart pointer stays as small as a raw one. unique_ptr skips the deleter for null,
// so a failed OpenSSL call can be wrapped directly and tested afterwards.
template <class T, void (*F)(T *)>
struct Deleter {
    void operator()(T *p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

// Releases the certificates as well as the stack that holds them. Pointers taken from the stack
// with sk_X509_value are borrowed and die here.
void freeCertStack(STACK_OF(X509) *s) {
    sk_X509_pop_free(s, X509_free);
}

// Old bundles use RC2 and 3DES, which only the legacy provider offers. It is
// loaded into a library context of our own, made the thread's default only
// while a bundle is parsed, so nothing else in the process sees it.
OSSL_LIB_CTX *legacyContext() {
    // The static initializer runs once, even with several threads calling, and the context then
    // lives until the process ends. A null result is possible and is kept; ScopedLibContext then
    // leaves the thread's default alone.
    static OSSL_LIB_CTX *ctx = [] {
        OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
        if (c) {
            // Loading any provider explicitly turns off OpenSSL's automatic loading of the default
            // one, so both have to be named here. With legacy alone, the modern algorithms would
            // be unavailable in this context.
            OSSL_PROVIDER_load(c, "default");
            OSSL_PROVIDER_load(c, "legacy");
        }
        return c;
    }();
    return ctx;
}

// Switches the calling thread's default library context for the lifetime of the object and puts
// the previous one back on every exit path, early returns included. It must be destroyed on the
// thread that created it, since the default is kept per thread.
class ScopedLibContext {
public:
    explicit ScopedLibContext(OSSL_LIB_CTX *ctx) : m_prev(ctx ? OSSL_LIB_CTX_set0_default(ctx) : nullptr), m_set(ctx) {}
    ~ScopedLibContext() {
        if (m_set)
            OSSL_LIB_CTX_set0_default(m_prev);
    }

private:
    OSSL_LIB_CTX *m_prev;
    // Records whether a switch took place. m_prev cannot tell, because it is also null when no
    // context was given.
    bool m_set;
};

// Reports the newest queued error and empties the thread's queue, so a second call in a row gives
// "unknown error". Call it once per failure, before other OpenSSL work replaces the cause.
QString lastOpenSSLError() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e)
        return QStringLiteral("unknown error");
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

QString certPEM(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    char *data = nullptr;
    // The pointer refers to the BIO's own buffer, which is not null-terminated, so the length must
    // be passed on and the text copied before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QString::fromLatin1(data, n).trimmed();
}

// Writes the key unencrypted, since no cipher or passphrase is given, and returns an empty string
// on failure. The returned text is therefore secret material that the caller has to handle as
// such.
QString keyPEM(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    const QString text = QString::fromLatin1(data, n).trimmed();
    // Wipes the BIO's buffer while it still exists; the text has already been copied out.
    OPENSSL_cleanse(data, size_t(n));
    return text;
}

// Compares public halves only, so no private operation is needed. A certificate whose public key
// cannot be decoded counts as no match.
bool keyMatches(X509 *cert, EVP_PKEY *key) {
    EVP_PKEY *pub = X509_get0_pubkey(cert);
    return pub && EVP_PKEY_eq(pub, key) == 1;
}

// Staging folder of one openssl run; removed when it goes out of scope.
class StagingDir {
public:
    StagingDir() {
        const QString path = QDir::tempPath() + QStringLiteral("/tovi-p12-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // mkdir fails if the name already exists, so a folder made by someone else is never
        // adopted, and mode 0700 keeps other users out from the start. The path is stored only on
        // success, which is also what lets the destructor know there is something to remove.
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
            m_error = QString::fromLocal8Bit(strerror(errno));
        else
            m_path = path;
    }
    ~StagingDir() {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
    }
    const QString &path() const { return m_path; }
    const QString &error() const { return m_error; }

private:
    QString m_path;
    QString m_error;
};

// Creates a new file readable by its owner only; O_EXCL makes an existing file or link at that
// path an error. A false return can leave a partial file behind, which the staging folder's
// destructor removes.
bool writePrivateFile(const QString &path, const QByteArray &data) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < data.size()) {
        // write may accept only part of the data. With 5000 bytes and a first write of 4096, done
        // becomes 4096 and the next call offers the remaining 904. An interrupted call is repeated
        // with done unchanged.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += n;
    }
    return ::close(fd) == 0;
}

} // namespace

// The in-process route goes first because it needs neither a file nor a child process. Any failure
// there, a wrong password included, leads to the second attempt.
std::optional<PKCS12PEM> ProfileImporter::convertPKCS12(const QByteArray &bundle, const QString &password,
                                                        const QString &opensslPath) {
    if (auto pem = convertPKCS12InProcess(bundle, password))
        return pem;
    if (auto pem = convertPKCS12WithOpenSSL(bundle, password, opensslPath))
        return pem;
    AppLogger::error(QStringLiteral("[Importer] All PKCS12 conversion methods failed"));
    return std::nullopt;
}

std::optional<PKCS12PEM> ProfileImporter::convertPKCS12InProcess(const QByteArray &bundle, const QString &password) {
    // Declared first so that it is destroyed last: parsing, PEM export and the release of the
    // OpenSSL objects all happen while the legacy-capable context is active.
    ScopedLibContext scope(legacyContext());
    // Drops errors left by earlier OpenSSL work on this thread, which could otherwise be logged as
    // the reason for this failure.
    ERR_clear_error();
    BioPtr in(BIO_new_mem_buf(bundle.constData(), int(bundle.size())));
    P12Ptr p12(in ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
    if (!p12) {
        AppLogger::info(QStringLiteral("[Importer] PKCS12 import failed: %1; trying openssl").arg(lastOpenSSLError()));
        return std::nullopt;
    }
    // The typed password first, then an empty one (a bundle without a
    // password opens even when something was typed by mistake).
    QList<QByteArray> attempts{password.toUtf8()};
    if (!password.isEmpty())
        attempts << QByteArray();
    EVP_PKEY *rawKey = nullptr;
    X509 *rawCert = nullptr;
    STACK_OF(X509) *rawCA = nullptr;
    bool parsed = false;
    for (QByteArray &pass : attempts) {
        // Cleared before each attempt so that the owners created after the loop only take over
        // pointers from the attempt that succeeded.
        rawKey = nullptr;
        rawCert = nullptr;
        rawCA = nullptr;
        parsed = PKCS12_parse(p12.get(), pass.constData(), &rawKey, &rawCert, &rawCA) == 1;
        OPENSSL_cleanse(pass.data(), size_t(pass.size()));
        if (parsed)
            break;
    }
    if (!parsed) {
        AppLogger::info(QStringLiteral("[Importer] PKCS12 import failed: %1; trying openssl").arg(lastOpenSSLError()));
        return std::nullopt;
    }
    PKeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> ca(rawCA, freeCertStack);
    if (!key) {
        AppLogger::info(QStringLiteral("[Importer] PKCS12 import failed: no private key; trying openssl"));
        return std::nullopt;
    }
    // The client certificate is the one that belongs to the key, whatever
    // order the bundle keeps its certificates in.
    QList<X509 *> others;
    // client and others hold borrowed pointers; cert and ca keep ownership, so the PEM text must
    // be built before this function returns. Example: if cert is null and the stack holds A, B, C
    // with B matching the key, client becomes B and others becomes A, C.
    X509 *client = cert && keyMatches(cert.get(), key.get()) ? cert.get() : nullptr;
    if (cert && !client)
        others << cert.get();
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
        X509 *c = sk_X509_value(ca.get(), i);
        if (!client && keyMatches(c, key.get()))
            client = c;
        else
            others << c;
    }
    if (!client) {
        AppLogger::info(QStringLiteral("[Importer] PKCS12 import failed: no certificate for the private key; trying openssl"));
        return std::nullopt;
    }
    PKCS12PEM out;
    out.cert = certPEM(client);
    out.key = keyPEM(key.get());
    QStringList caBlocks;
    for (X509 *c : others)
        caBlocks << certPEM(c);
    out.ca = caBlocks.join(u'\n');
    if (out.cert.isEmpty() || out.key.isEmpty()) {
        AppLogger::info(QStringLiteral("[Importer] PKCS12 private key export failed: %1; trying openssl").arg(lastOpenSSLError()));
        return std::nullopt;
    }
    AppLogger::info(QStringLiteral("[Importer] PKCS12 conversion succeeded using the OpenSSL library"));
    return out;
}

std::optional<PKCS12PEM> ProfileImporter::convertPKCS12WithOpenSSL(const QByteArray &bundle, const QString &password,
                                                                   const QString &opensslPath, double timeoutSeconds) {
    StagingDir dir;
    if (dir.path().isEmpty()) {
        AppLogger::error(QStringLiteral("[Importer] Failed to run openssl: ")
                         + errDesc(Error(QStringLiteral("NSPOSIXErrorDomain"), errno, dir.error(), QStringLiteral("POSIXError"))));
        return std::nullopt;
    }
    const QString input = dir.path() + QStringLiteral("/input.p12");
    if (!writePrivateFile(input, bundle)) {
        AppLogger::error(QStringLiteral("[Importer] Failed to stage PKCS12 for openssl"));
        return std::nullopt;
    }
    // The password travels on standard input only, never in the arguments
    // or the staging folder.
    QByteArray stdinData = password.toUtf8() + '\n';
    const QStringList baseArgs{QStringLiteral("pkcs12"), QStringLiteral("-in"), input, QStringLiteral("-nodes"),
                               QStringLiteral("-passin"), QStringLiteral("stdin")};
    ProcessRunResult run;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Bundles with RC2 or 3DES need the tool's legacy provider.
        QStringList args = baseArgs;
        if (attempt == 1)
            args << QStringLiteral("-legacy");
        try {
            run = runProcess(opensslPath, args, stdinData, maxToolOutputBytes, timeoutSeconds);
        } catch (const std::exception &e) {
            OPENSSL_cleanse(stdinData.data(), size_t(stdinData.size()));
            AppLogger::error(QStringLiteral("[Importer] Failed to run openssl: ") + errDesc(e));
            return std::nullopt;
        }
        // Only an ordinary failure leads to the -legacy run. Too much output or a timeout ends the
        // loop at once. Each run gets the full timeout, so two runs can together take nearly twice
        // that long.
        if (run.status == 0 || run.overflow || run.timedOut)
            break;
    }
    OPENSSL_cleanse(stdinData.data(), size_t(stdinData.size()));
    if (run.status != 0 || run.overflow || run.timedOut) {
        AppLogger::error(QStringLiteral("[Importer] openssl pkcs12 failed: exit=%1 overflow=%2 timeout=%3")
                             .arg(run.status)
                             .arg(run.overflow ? QStringLiteral("true") : QStringLiteral("false"),
                                  run.timedOut ? QStringLiteral("true") : QStringLiteral("false")));
        return std::nullopt;
    }
    const auto text = decodeUtf8(run.output);
    // The raw output contains the unencrypted key, so it is wiped as soon as it has been decoded,
    // before the result is even checked.
    OPENSSL_cleanse(run.output.data(), size_t(run.output.size()));
    if (!text) {
        AppLogger::error(QStringLiteral("[Importer] openssl output is not UTF-8"));
        return std::nullopt;
    }
    return extractPEM(*text);
}

// Runs a program to its end and collects at most maxOutput bytes of standard output. Failure to
// start throws; a crash gives status -1; overflow and timeout set their flags and leave the output
// empty. Standard error is discarded.
ProcessRunResult ProfileImporter::runProcess(const QString &program, const QStringList &arguments,
                                             const QByteArray &stdinData, qint64 maxOutput, double timeoutSeconds,
                                             double killGraceSeconds) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    // The clock starts before the process does, so the time spent starting counts against the same
    // deadline.
    clock.start();
    const qint64 deadline = qint64(timeoutSeconds * 1000);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(int(std::max<qint64>(deadline, 1))))
        throw std::runtime_error(process.errorString().toStdString());

    ProcessRunResult result;
    process.write(stdinData);
    // QProcess closes the channel only once the queued input has been written. The child then sees
    // end of input instead of waiting for more.
    process.closeWriteChannel();

    auto collect = [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        if (result.overflow)
            return;
        // Output of exactly maxOutput bytes is accepted. With a limit of 1000 and 900 bytes held,
        // a chunk of 100 fits and one of 101 sets overflow without being appended.
        if (result.output.size() + chunk.size() > maxOutput) {
            result.overflow = true;
            return;
        }
        result.output += chunk;
    };
    // Asks the process to quit, waits for the grace period, then kills it. The last wait has no
    // limit, so the exit status is settled before it is read.
    auto stop = [&] {
        process.terminate();
        if (!process.waitForFinished(int(killGraceSeconds * 1000))) {
            process.kill();
            process.waitForFinished(-1);
        }
    };
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        // Waits in slices of at most 100 ms, so the deadline and the process state are checked
        // again even when the program prints nothing.
        process.waitForReadyRead(int(std::min<qint64>(left, 100)));
        collect();
        if (result.overflow)
            break;
    }
    if (result.timedOut || result.overflow) {
        stop();
    } else {
        process.waitForFinished(-1);
        // Picks up what arrived between the last read and the exit. This can still set overflow,
        // which is why the flags are tested again below.
        collect();
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (result.overflow || result.timedOut)
        result.output.clear();
    return result;
}

std::optional<PKCS12PEM> ProfileImporter::extractPEM(const QString &text) {
    // The lazy match stops at the first END line, so neighbouring certificates stay separate
    // blocks and any text between them is dropped.
    static const QRegularExpression certRe(QStringLiteral("-----BEGIN CERTIFICATE-----[\\s\\S]*?-----END CERTIFICATE-----"));
    static const QRegularExpression keyRe(
        QStringLiteral("-----BEGIN (?:RSA |EC )?PRIVATE KEY-----[\\s\\S]*?-----END (?:RSA |EC )?PRIVATE KEY-----"));
    QStringList certs;
    for (auto it = certRe.globalMatch(text); it.hasNext();)
        certs << it.next().captured(0);
    // Only the first key block is used, and a block labelled ENCRYPTED PRIVATE KEY does not match
    // the pattern.
    const auto keyMatch = keyRe.match(text);
    if (certs.isEmpty() || !keyMatch.hasMatch()) {
        AppLogger::error(QStringLiteral("[Importer] No certificate or private key found in openssl PEM output"));
        return std::nullopt;
    }
    const QString keyText = keyMatch.captured(0);
    const QByteArray keyBytes = keyText.toLatin1();
    BioPtr keyBio(BIO_new_mem_buf(keyBytes.constData(), int(keyBytes.size())));
    PKeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The tool lists certificates in the bundle's order, which need not put
    // the key's own certificate first.
    qsizetype client = -1;
    // An unreadable key skips the loop and leaves client at -1, ending in the same error as a key
    // without a certificate. A certificate that cannot be parsed is passed over.
    for (qsizetype i = 0; key && i < certs.size() && client < 0; ++i) {
        const QByteArray bytes = certs.at(i).toLatin1();
        BioPtr bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (cert && keyMatches(cert.get(), key.get()))
            client = i;
    }
    ERR_clear_error();
    if (client < 0) {
        AppLogger::error(QStringLiteral("[Importer] No certificate matching the private key in openssl PEM output"));
        return std::nullopt;
    }
    PKCS12PEM out;
    // takeAt also removes the entry, so the join below sees only the others. With certificates A,
    // B, C and client 1, cert is B, ca is A and C, and the log reports 2 CA.
    out.cert = certs.takeAt(client);
    out.ca = certs.join(u'\n');
    out.key = keyText;
    AppLogger::info(QStringLiteral("[Importer] PKCS12 conversion succeeded using openssl: 1 cert + %1 CA + key").arg(certs.size()));
    return out;
}

} // namespace tovi
