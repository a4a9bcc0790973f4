#pragma once

#include "import/ProfileImporter.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <optional>

namespace tovi {

// The state and rules of the certificate picker sheet, without widgets: one
// row per missing file, selections keyed by directive, one PKCS#12 buffer and
// its password.
class CertPickerModel : public QObject {
    Q_OBJECT
public:
    struct Picked {
        QString fileName;
        QString content; // "(binary)" for a PKCS#12 pick
    };
    struct Completion {
        QList<CertSelection> selections;
        std::optional<QByteArray> p12RawData;
        QString password;
    };

    explicit CertPickerModel(QList<CertReference> missingFiles, QObject *parent = nullptr);

    const QList<CertReference> &missingFiles() const { return m_missingFiles; }

    static QString label(const QString &directive);
    // Extensions the open dialog offers for a directive; empty = any file.
    static QStringList allowedExtensions(const QString &directive);
    // The open dialog's name filter for a directive.
    static QString nameFilter(const QString &directive);
    // The sheet's height for this many rows.
    static int sheetHeight(int rows);

    bool allFilesSelected() const;
    std::optional<Picked> selection(const QString &directive) const;
    // Why the last pick for the directive was refused, or empty.
    QString problem(const QString &directive) const { return m_problems.value(directive); }

    const std::optional<QByteArray> &p12RawData() const { return m_p12RawData; }
    QString p12Pswd() const { return m_p12Pswd; }
    void setP12Pswd(const QString &password) { m_p12Pswd = password; }

    // Reads a picked file for a directive; a file that cannot be read, is
    // too large or does not have the expected shape leaves the earlier
    // selection as it was and records the reason. True when stored.
    bool readPickedFile(const QString &path, const QString &directive);

    Completion submit() const;

Q_SIGNALS:
    void changed();

private:
    QList<CertReference> m_missingFiles;
    QHash<QString, Picked> m_selected;
    QHash<QString, QString> m_problems;
    std::optional<QByteArray> m_p12RawData;
    QString m_p12Pswd;
};

} // namespace tovi
