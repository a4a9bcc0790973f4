#pragma once

#include <QObject>
#include <optional>

namespace tovi {

class AppState;
class CopyFeedbackVM;

// What the deploy sheet shows: the user's VeskID and the setup command, each
// with its copy state.
struct DeploySheetOutput {
    QString veskId;             // "-" when signed out
    bool canCopyVeskId = false;
    bool veskIdCopied = false;
    QString setupCmd;           // empty: this build names no site
    bool commandCopied = false;
    bool operator==(const DeploySheetOutput &) const = default;
};

class DeploySheetModel : public QObject {
    Q_OBJECT
public:
    static inline const QString veskIdCopyId = QStringLiteral("veskid");
    static inline const QString commandCopyId = QStringLiteral("command");

    DeploySheetModel(AppState &appState, CopyFeedbackVM &copyFeedback, QString setupCmd, QObject *parent = nullptr);
    // "curl -fsSL <site>/setup | bash" for an https web site; empty for
    // anything else (the command would fetch code to run as root).
    static QString setupCommandFor(const QString &site);
    // The command for the product web site: the setting, where it is an
    // https address, else the build's; empty when neither is.
    static QString setupCommand();
    DeploySheetOutput output() const;
    void copyVeskId();
    void copyCommand();
    // The sheet left the screen.
    void disappear();

Q_SIGNALS:
    void changed();

private:
    AppState &m_appState;
    CopyFeedbackVM &m_copy;
    QString m_setupCmd;
};

} // namespace tovi
