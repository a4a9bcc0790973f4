#pragma once

#include "app/APITokenFile.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tovi {

class UserDefaults;

namespace APITokenPresentation {

// What the settings block shows of the token file.
struct Status {
    enum class Kind { failure, ready, missing };
    Kind kind = Kind::missing;
    APITokenFile::Failure failure = APITokenFile::Failure::missing; // failure only

    static Status ready() { return {Kind::ready}; }
    static Status missing() { return {Kind::missing}; }
    static Status failed(APITokenFile::Failure f) { return {Kind::failure, f}; }
    bool operator==(const Status &o) const { return kind == o.kind && (kind != Kind::failure || failure == o.failure); }
};

// The user message of a failure; none for `missing`.
std::optional<QString> message(APITokenFile::Failure f);

} // namespace APITokenPresentation

// The API token block of Settings: the token while the view is on screen,
// the file's state and the transient view state. Main thread only.
class APITokenVM : public QObject {
    Q_OBJECT
public:
    static inline const QString needsExportKey = QStringLiteral("tovi.apiTokenNeedsExport");

    // The token operations; the view model never touches the file itself.
    struct Store {
        bool usesKeychain = false;
        std::function<APITokenFile::TokenResult()> read;
        std::function<APITokenFile::TokenResult()> generate;
        std::function<APITokenFile::WriteResult(const QString &token, const QString &localPath)> exportTo;
        // The token file and nothing else.
        static Store fileStore();
    };

    APITokenVM(Store store, UserDefaults &defaults, QObject *parent = nullptr);

    const QString &token() const { return m_token; }
    const APITokenPresentation::Status &status() const { return m_status; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool revealed() const { return m_revealed; }
    bool confirmingRegenerate() const { return m_confirmingRegenerate; }
    bool needsExport() const { return m_needsExport; }

    // Twelve bullets and the last four characters unless revealed.
    QString maskedToken() const;
    std::optional<QString> visibleMessage() const;

    void load();
    void generate();
    // Asks first when a token exists.
    void requestGenerate();
    void copyToken();
    void reset();
    void setRevealed(bool on);
    void setConfirmingRegenerate(bool on);

Q_SIGNALS:
    void changed();

private:
    Store m_store;
    UserDefaults &m_defaults;
    QString m_token;
    APITokenPresentation::Status m_status;
    std::optional<QString> m_errorMessage;
    bool m_revealed = false;
    bool m_confirmingRegenerate = false;
    bool m_needsExport = false;
};

} // namespace tovi
