/*
 * Keeps what the user has picked for the files a profile names but does not contain, and hands the
 * picks over for finishing the import. A pick enters through readPickedFile(), which reads the
 * file within a size limit, checks it and stores either the content or the reason for refusing it.
 * Both outcomes emit changed(), so a view can redraw from selection() and problem(). submit() then
 * copies the picks out, with the PKCS#12 bytes and the password beside the list of selections.
 */
#include "import/CertPickerModel.h"

#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace tovi {

namespace {
// Uses the same context that QT_TRANSLATE_NOOP gives the labels below; under another context their
// translations would not be found.
QString sheetTr(const char *text) {
    return QCoreApplication::translate("CertPickerSheetV", text);
}

// Gives errDesc() an Error to format for the log; the row shows the shorter text passed to
// refuse().
Error fileError(const QString &text) {
    return Error(QStringLiteral("QFileDevice"), 260, text, QStringLiteral("FileError"));
}
} // namespace

CertPickerModel::CertPickerModel(QList<CertReference> missingFiles, QObject *parent)
    : QObject(parent), m_missingFiles(std::move(missingFiles)) {}

QString CertPickerModel::label(const QString &directive) {
    // The table holds the untranslated texts and is built once. Translation happens at each call,
    // so a label follows a translator installed later.
    static const QHash<QString, const char *> labels{
        {QStringLiteral("ca"), QT_TRANSLATE_NOOP("CertPickerSheetV", "CA Certificate")},
        {QStringLiteral("cert"), QT_TRANSLATE_NOOP("CertPickerSheetV", "Client Certificate")},
        {QStringLiteral("key"), QT_TRANSLATE_NOOP("CertPickerSheetV", "Client Key")},
        {QStringLiteral("tls-auth"), QT_TRANSLATE_NOOP("CertPickerSheetV", "TLS Auth Key")},
        {QStringLiteral("tls-crypt"), QT_TRANSLATE_NOOP("CertPickerSheetV", "TLS Crypt Key")},
        {QStringLiteral("pkcs12"), QT_TRANSLATE_NOOP("CertPickerSheetV", "PKCS#12 Certificate")},
        {QStringLiteral("extra-certs"), QT_TRANSLATE_NOOP("CertPickerSheetV", "Extra Certificates")},
        {QStringLiteral("http-proxy-user-pass"), QT_TRANSLATE_NOOP("CertPickerSheetV", "Proxy Credentials")},
    };
    const auto it = labels.constFind(directive);
    return it == labels.constEnd() ? directive : sheetTr(*it);
}

QStringList CertPickerModel::allowedExtensions(const QString &directive) {
    if (directive == QLatin1String("pkcs12"))
        return {QStringLiteral("p12"), QStringLiteral("pfx")};
    if (directive == QLatin1String("ca") || directive == QLatin1String("cert") || directive == QLatin1String("extra-certs"))
        return {QStringLiteral("pem"), QStringLiteral("crt"), QStringLiteral("cer")};
    if (directive == QLatin1String("key") || directive == QLatin1String("tls-auth") || directive == QLatin1String("tls-crypt"))
        return {QStringLiteral("pem"), QStringLiteral("key")};
    // A directive outside these groups, such as "http-proxy-user-pass", has no list, and
    // nameFilter() then returns an empty string as well.
    return {};
}

QString CertPickerModel::nameFilter(const QString &directive) {
    const QStringList exts = allowedExtensions(directive);
    if (exts.isEmpty())
        return {};
    QStringList globs;
    for (const QString &e : exts)
        globs << QStringLiteral("*.") + e;
    // For "key" the untranslated result is "Client Key (*.pem *.key)".
    return label(directive) + QStringLiteral(" (") + globs.join(u' ') + u')';
}

int CertPickerModel::sheetHeight(int rows) {
    // One row gives 280 and three give 440; four would give 520 and are held at 450.
    return std::min(450, 200 + 80 * rows);
}

// An empty list counts as complete. Two references with the same directive are both met by one
// pick, since picks are keyed by directive.
bool CertPickerModel::allFilesSelected() const {
    for (const CertReference &r : m_missingFiles)
        if (!m_selected.contains(r.directive))
            return false;
    return true;
}

std::optional<CertPickerModel::Picked> CertPickerModel::selection(const QString &directive) const {
    const auto it = m_selected.constFind(directive);
    if (it == m_selected.constEnd())
        return std::nullopt;
    return *it;
}

bool CertPickerModel::readPickedFile(const QString &path, const QString &directive) {
    const QString fileName = QFileInfo(path).fileName();
    auto refuse = [&](const QString &reason) {
        // Only the reason is stored, so a directive can have an earlier, still valid selection and
        // a problem at the same time.
        m_problems.insert(directive, reason);
        Q_EMIT changed();
        return false;
    };
    // Raw directives get the bundle limit and skip the UTF-8 and content checks further down, as
    // their bytes are not text.
    const bool raw = ProfileImporter::rawDataDirectives().contains(directive);
    const LimitedRead read =
        ProfileImporter::readFileLimited(path, raw ? ProfileImporter::maxBundleBytes : ProfileImporter::maxConfigBytes);
    if (read.status == LimitedRead::Status::tooLarge) {
        AppLogger::error(QStringLiteral("[Importer] Failed to read certificate file: file too large: ") + fileName);
        return refuse(sheetTr("File too large: %1").arg(fileName));
    }
    if (read.status == LimitedRead::Status::notRegular) {
        AppLogger::error(QStringLiteral("[Importer] Failed to read certificate file: not a regular file: ") + fileName);
        return refuse(sheetTr("Not a regular file: %1").arg(fileName));
    }
    if (read.status == LimitedRead::Status::failed) {
        AppLogger::error(QStringLiteral("[Importer] Failed to read certificate file: ") + errDesc(fileError(read.errorText)));
        return refuse(sheetTr("Cannot read %1").arg(fileName));
    }
    if (raw) {
        // There is one buffer for the whole model, so a later raw pick replaces it. The
        // placeholder content lets allFilesSelected() count the row, while the real bytes leave
        // through p12RawData.
        m_p12RawData = read.data;
        m_selected.insert(directive, {fileName, QStringLiteral("(binary)")});
        m_problems.remove(directive);
        Q_EMIT changed();
        return true;
    }
    const auto text = ProfileImporter::decodeUtf8(read.data);
    if (!text) {
        AppLogger::error(QStringLiteral("[Importer] Failed to read certificate file: ")
                         + errDesc(fileError(QStringLiteral("not valid UTF-8"))));
        return refuse(sheetTr("Cannot read %1").arg(fileName));
    }
    if (const auto problem = ProfileImporter::pickedContentProblem(directive, *text)) {
        AppLogger::error(QStringLiteral("[Importer] Refused certificate file %1: %2").arg(fileName, *problem));
        return refuse(sheetTr("%1 is not usable here: %2").arg(fileName, *problem));
    }
    m_selected.insert(directive, {fileName, *text});
    m_problems.remove(directive);
    Q_EMIT changed();
    return true;
}

CertPickerModel::Completion CertPickerModel::submit() const {
    Completion c;
    // Walks the references and not the hash, so the selections come out in the order of the rows.
    // A directive without a pick is left out.
    for (const CertReference &r : m_missingFiles) {
        const auto it = m_selected.constFind(r.directive);
        if (it != m_selected.constEnd())
            c.selections.append({r.directive, it->content});
    }
    // Stays without a value when no raw file was picked.
    c.p12RawData = m_p12RawData;
    c.password = m_p12Pswd;
    return c;
}

} // namespace tovi
