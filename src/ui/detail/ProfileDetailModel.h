#pragma once

#include "storage/VPNProfile.h"
#include "ui/main/MainVM.h"

#include <QObject>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class AppState;

// The profile page's state: edits in progress against what the store held
// when last loaded or saved, the header's connection control, and the save.
class ProfileDetailModel : public QObject {
    Q_OBJECT
public:
    // What the page calls outside itself. live() binds the shared services.
    struct Deps {
        std::function<QCoro::Task<void>(bool force)> refreshTwoFA;
        std::function<QList<TwoFAEntry>()> twoFAEntries;
        std::function<void(const VPNProfile &)> disconnect;
        static Deps live();
    };
    enum class Control { connect, connecting, disconnect, disconnecting };

    ProfileDetailModel(const VPNProfile &profile, MainVM &vm, AppState &appState, Deps deps = Deps::live(),
                       QObject *parent = nullptr);

    const VPNProfile &profile() const { return m_profile; }

    // ---- the page's fields
    QString editName, editServerAddr;
    std::optional<QString> selectedTwoFAId;
    bool editAllowCertExpired = false;
    bool editAllowLegacyCrypto = false;
    void setEditName(const QString &t);
    void setEditServerAddr(const QString &t);
    void setSelectedTwoFAId(const std::optional<QString> &id);
    void setEditAllowCertExpired(bool on);
    void setEditAllowLegacyCrypto(bool on);

    const QList<TwoFAEntry> &twoFAEntries() const { return m_twoFAEntries; }
    bool isLoadingTwoFA() const { return m_isLoadingTwoFA; }
    const std::optional<QString> &saveError() const { return m_saveError; }
    void dismissError();

    // ---- rules
    // The page came on screen: fields (re)loaded from the opened copy,
    // edits not saved dropped, entries loaded where they apply.
    void appear();
    bool hasChanges() const;
    // Stores the changed fields into the profile as the store now holds it;
    // true when stored or nothing was to be stored.
    bool save();
    // Back and Escape: true when the page may close.
    bool closeWithSave();
    void loadTwoFAEntries();
    QString authModeLabel() const;
    QString routingLabel() const { return m_routingLabel; }
    bool routingIsFull() const { return m_routingFull; }
    bool isOpenVPN() const { return m_profile.protocolType == VPNProtocol::openVPN; }
    bool showsCertSwitch() const;
    bool showsTwoFA() const;
    Control control() const;
    bool deleteEnabled() const { return control() != Control::disconnect; }

    // ---- actions
    void connectProfile();
    void disconnectProfile();
    void deleteProfile();

Q_SIGNALS:
    // Any of the above may have changed.
    void changed();

private:
    void emitChanged() { Q_EMIT changed(); }
    // `address`: the error is the server address the configuration refused.
    void setSaveError(const std::optional<QString> &e, bool address = false);
    bool addressFits() const;
    VPNProfile m_profile;
    MainVM &m_vm;
    AppState &m_appState;
    Deps m_deps;
    QString m_routingLabel;
    bool m_routingFull = false;
    QString m_savedName, m_savedServerAddr;
    std::optional<QString> m_savedTwoFAId;
    bool m_savedAllowCertExpired = false;
    bool m_savedAllowLegacyCrypto = false;
    QList<TwoFAEntry> m_twoFAEntries;
    bool m_isLoadingTwoFA = false;
    std::optional<QString> m_saveError;
    bool m_saveErrorIsAddress = false; // the error is the address the configuration refused
};

} // namespace tovi
