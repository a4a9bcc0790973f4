#pragma once

#include "companion/PairingVM.h"

#include <QWidget>
#include <functional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QMessageBox;

namespace tovi {

class PermissionRow;

// The pairing page: permissions, the QR code to scan, sign-out and the two
// repairs. It owns its view model for as long as it exists and draws what the
// model publishes; every action goes to the model.
class PairingV : public QWidget {
    Q_OBJECT
public:
    explicit PairingV(std::function<void()> onComplete, QWidget *parent = nullptr);
    ~PairingV() override;

    PairingVM &vm() { return *m_vm; }

    static QString headerSubtitle(const PairingStatus &status, bool readsTwoFA, bool syncsAppData,
                                  const QSet<QString> &capabilities);
    static bool needsAuthorization(bool readsTwoFA, bool syncsAppData, const QSet<QString> &capabilities);

    // The open confirmation, if any (tests press its buttons).
    QMessageBox *confirmation() const { return m_confirmation; }

protected:
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void build();
    void render();
    void confirm(const QString &title, const QString &message, const QString &destructive,
                 std::function<void()> action);
    void onLeading();
    void applyFonts();

    PairingVM *m_vm = nullptr;
    std::function<void()> m_onComplete;
    bool m_showingIdentityReset = false;
    bool m_showingStorageReset = false;
    QMessageBox *m_confirmation = nullptr;

    QLabel *m_titleIcon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_link = nullptr;
    QStackedWidget *m_content = nullptr;
    PermissionRow *m_twoFARow = nullptr;
    PermissionRow *m_cloudRow = nullptr;
    QLabel *m_disconnectHint = nullptr;
    QWidget *m_damagedNotice = nullptr;
    QLabel *m_failureTitle = nullptr;
    QLabel *m_failureDetail = nullptr;
    QPushButton *m_leading = nullptr;
    QPushButton *m_trailing = nullptr;
    QLabel *m_authorizeIcon = nullptr;
    QLabel *m_authorizeTitle = nullptr;
    QLabel *m_qr = nullptr;
    QLabel *m_countdown = nullptr;
};

} // namespace tovi
