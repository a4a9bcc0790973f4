#pragma once

#include "base/Clock.h"
#include "ui/detail/AuthFormModel.h"

#include <QHash>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;

namespace tovi {

class AppState;
class HoverButton;
class HoverToggle;
class MainVM;

// The credential form of an OpenVPN connect, bound to a MainVM. Keeps only
// its keyboard focus; everything else is the view model's.
class AuthFormV : public QWidget {
    Q_OBJECT
public:
    using Field = AuthFormModel::Field;
    static constexpr int formWidth = 320;
    static constexpr double focusDelay = 0.3;

    explicit AuthFormV(MainVM &vm, QWidget *parent = nullptr);
    AuthFormV(MainVM &vm, AppState &appState, QWidget *parent = nullptr);
    ~AuthFormV() override;

    AuthFormModel &model() { return m_model; }
    QLineEdit *field(Field f) const { return m_fields.value(f); }
    // The field that has the keyboard focus, if any.
    std::optional<Field> focusedField() const;

    // The Cancel button, Escape and the host's close.
    void cancel() { m_model.cancel(); }

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void sync();
    void focusField(std::optional<Field> f);
    QLineEdit *addField(Field f, const QString &placeholder, bool secret);
    AuthFormModel m_model;
    AuthFormOutput m_shown;
    bool m_built = false;
    QHash<Field, QLineEdit *> m_fields;
    QLabel *m_profileName = nullptr;
    QWidget *m_usernameBlock = nullptr, *m_passwordBlock = nullptr, *m_pinBlock = nullptr, *m_twoFABlock = nullptr,
            *m_otpBlock = nullptr, *m_optionsRow = nullptr, *m_waitingRow = nullptr, *m_fetchSpinner = nullptr;
    QComboBox *m_twoFA = nullptr;
    QList<std::pair<QString, QString>> m_choicesShown;
    HoverButton *m_fetch = nullptr, *m_connect = nullptr;
    HoverToggle *m_rememberUsername = nullptr, *m_rememberPin = nullptr, *m_autoConnect = nullptr;
    TimerHandle m_focusJob;
    bool m_syncing = false;
};

} // namespace tovi
