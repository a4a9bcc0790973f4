/*
 * Builds a credential form once and then mirrors a model onto its widgets. Input travels from the
 * widgets' signals to the AuthFormModel setters, and the model's changed signal runs sync, which
 * writes back only what differs. build has to run before the first sync, which uses the widgets it
 * creates. While sync works, m_syncing keeps its own checkbox and combo box changes from returning
 * to the model as user choices. Keyboard focus stays outside that loop: the form takes it when
 * shown, and a delayed job hands it to a field.
 */
#include "ui/detail/widgets/AuthFormV.h"

#include "app/AppState.h"
#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Stacks a caption over the control in a named box. Adding the control to the layout makes the box
// its parent, so hiding the box hides caption and control together; sync relies on this to drop an
// entire input.
QWidget *block(const QString &label, QWidget *control, QWidget *parent, const char *name) {
    auto *box = new QWidget(parent);
    box->setObjectName(QLatin1String(name));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto *l = plainLabel(label, box);
    l->setFont(TextStyles::caption(box->font()));
    setForeground(l, SystemColors::secondary(box->palette()));
    col->addWidget(l);
    col->addWidget(control);
    return box;
}

void setShown(QWidget *w, bool on) {
    // isVisibleTo asks whether the widget would show if its parent did, so it works before the
    // form is on screen. isVisible() would be false for every child then, a request to hide would
    // be skipped, and the widget would appear along with the form.
    if (w->isVisibleTo(w->parentWidget()) != on)
        w->setVisible(on);
}

} // namespace

AuthFormV::AuthFormV(MainVM &vm, QWidget *parent) : AuthFormV(vm, AppState::shared(), parent) {}

AuthFormV::AuthFormV(MainVM &vm, AppState &appState, QWidget *parent)
    : QWidget(parent), m_model(vm, appState, this) {
    setObjectName(QStringLiteral("authForm"));
    build();
    connect(&m_model, &AuthFormModel::changed, this, &AuthFormV::sync);
    sync();
}

// Stops a pending focus job before m_model and m_fields, which it uses, are destroyed.
AuthFormV::~AuthFormV() { m_focusJob.cancel(); }

QLineEdit *AuthFormV::addField(Field f, const QString &placeholder, bool secret) {
    auto *edit = new QLineEdit(this);
    edit->setPlaceholderText(placeholder);
    if (secret)
        edit->setEchoMode(QLineEdit::Password);
    // The filter sees a key press before the edit does, which lets eventFilter take over Return.
    edit->installEventFilter(this);
    // textEdited fires for typing but not for setText, so sync can fill a field without an
    // m_syncing check here.
    connect(edit, &QLineEdit::textEdited, this, [this, f](const QString &t) { m_model.setText(f, t); });
    // Being in this map is what includes an edit in sync, the focus lookups and the Return
    // handling.
    m_fields.insert(f, edit);
    return edit;
}

void AuthFormV::build() {
    setFixedWidth(formWidth);
    // The form itself holds the focus until the delayed job picks a field,
    // so no field is focused when the form appears; Tab passes it by.
    setFocusPolicy(Qt::ClickFocus);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(20);

    auto *header = new QVBoxLayout;
    header->setSpacing(8);
    auto *icon = new QLabel(this);
    icon->setPixmap(Symbols::pixmap(u"lock.shield", 40, SystemColors::orange(), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    header->addWidget(icon);
    auto *title = plainLabel(tr("VPN Authentication"), this, "authTitle");
    title->setFont(TextStyles::headline(font()));
    title->setAlignment(Qt::AlignCenter);
    header->addWidget(title);
    m_profileName = plainLabel({}, this, "authProfileName");
    m_profileName->setFont(TextStyles::subheadline(font()));
    m_profileName->setAlignment(Qt::AlignCenter);
    m_profileName->setWordWrap(true);
    setForeground(m_profileName, SystemColors::secondary(palette()));
    header->addWidget(m_profileName);
    outer->addLayout(header);
    outer->addWidget(hDivider(this));

    auto *fields = new QVBoxLayout;
    fields->setSpacing(12);
    auto *username = addField(Field::username, tr("Username"), false);
    username->setObjectName(QStringLiteral("authUsername"));
    m_usernameBlock = block(tr("Username"), username, this, "usernameBlock");
    auto *pin = addField(Field::pin, tr("Enter PIN"), true);
    pin->setObjectName(QStringLiteral("authPin"));
    m_pinBlock = block(tr("PIN"), pin, this, "pinBlock");

    m_twoFA = new WithFocusRing<QComboBox>(this);
    m_twoFA->setObjectName(QStringLiteral("twoFAEntry"));
    connect(m_twoFA, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Clearing the box reports index -1, and changes made by sync arrive with m_syncing set;
        // neither is a choice by the user.
        if (m_syncing || i < 0)
            return;
        const QVariant id = m_twoFA->itemData(i);
        // "Manual Input" is added without item data, so its QVariant is invalid and becomes
        // nullopt. The other entries carry their id.
        m_model.setSelectedTwoFAId(id.isValid() ? std::optional(id.toString()) : std::nullopt);
    });
    m_twoFABlock = block(tr("2FA"), m_twoFA, this, "twoFABlock");

    auto *otpRow = new QWidget(this);
    auto *otpLine = new QHBoxLayout(otpRow);
    otpLine->setContentsMargins(0, 0, 0, 0);
    otpLine->setSpacing(8);
    auto *otp = addField(Field::otp, tr("Enter OTP"), false);
    otp->setObjectName(QStringLiteral("authOtp"));
    otp->setParent(otpRow);
    otpLine->addWidget(otp, 1);
    m_fetchSpinner = new LoadingLissajousV(14, SystemColors::accent(palette()), 1.8, otpRow);
    m_fetchSpinner->setObjectName(QStringLiteral("fetchSpinner"));
    m_fetchSpinner->setToolTip(tr("Fetching OTP..."));
    otpLine->addWidget(m_fetchSpinner);
    m_fetch = new HoverButton(HoverStyle::bordered, {}, otpRow);
    m_fetch->setObjectName(QStringLiteral("fetchOTP"));
    m_fetch->setSymbol(QStringLiteral("arrow.clockwise"), 12);
    m_fetch->setToolTip(tr("Fetch OTP"));
    connect(m_fetch, &QAbstractButton::clicked, this, [this] { m_model.startOTPFetch(); });
    otpLine->addWidget(m_fetch);
    // The block wraps the entire row, so the spinner and the fetch button disappear with the OTP
    // field.
    m_otpBlock = block(tr("OTP"), otpRow, this, "otpBlock");

    auto *pswd = addField(Field::pswd, tr("Enter password"), true);
    pswd->setObjectName(QStringLiteral("authPswd"));
    m_passwordBlock = block(tr("Password"), pswd, this, "passwordBlock");

    m_rememberUsername = new HoverToggle(HoverToggle::Kind::checkbox, tr("Remember Username"), this);
    m_rememberUsername->setObjectName(QStringLiteral("rememberUsername"));
    connect(m_rememberUsername, &QAbstractButton::toggled, this, [this](bool on) {
        // setChecked in sync emits toggled as well; without this check a value just read from the
        // view model would be sent back as a user's choice. The other two checkboxes need it for
        // the same reason.
        if (!m_syncing)
            m_model.setRememberUsername(on);
    });
    m_optionsRow = new QWidget(this);
    auto *options = new QHBoxLayout(m_optionsRow);
    options->setContentsMargins(0, 0, 0, 0);
    m_rememberPin = new HoverToggle(HoverToggle::Kind::checkbox, tr("Remember PIN"), m_optionsRow);
    m_rememberPin->setObjectName(QStringLiteral("rememberPin"));
    connect(m_rememberPin, &QAbstractButton::toggled, this, [this](bool on) {
        if (!m_syncing)
            m_model.setRememberPin(on);
    });
    options->addWidget(m_rememberPin);
    options->addStretch(1);
    m_autoConnect = new HoverToggle(HoverToggle::Kind::checkbox, tr("Auto Connect"), m_optionsRow);
    m_autoConnect->setObjectName(QStringLiteral("autoSubmitOtp"));
    connect(m_autoConnect, &QAbstractButton::toggled, this, [this](bool on) {
        if (!m_syncing)
            m_model.setAutoSubmitOtp(on);
    });
    options->addWidget(m_autoConnect);

    // This order is the order on screen. The cast gives the braced list a single element type,
    // which the loop needs to deduce it.
    for (QWidget *w : {m_usernameBlock, m_pinBlock, m_twoFABlock, m_otpBlock, m_passwordBlock,
                       static_cast<QWidget *>(m_rememberUsername), m_optionsRow})
        fields->addWidget(w);
    outer->addLayout(fields);
    outer->addWidget(hDivider(this));

    m_waitingRow = new QWidget(this);
    m_waitingRow->setObjectName(QStringLiteral("waitingRow"));
    auto *waiting = new QHBoxLayout(m_waitingRow);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(6);
    waiting->addStretch(1);
    waiting->addWidget(new LoadingLissajousV(16, SystemColors::accent(palette()), 2, m_waitingRow));
    auto *waitText = plainLabel(tr("Waiting for authorization..."), m_waitingRow);
    waitText->setFont(TextStyles::caption(font()));
    setForeground(waitText, SystemColors::secondary(palette()));
    waiting->addWidget(waitText);
    waiting->addStretch(1);
    outer->addWidget(m_waitingRow);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto *cancel = new HoverButton(HoverStyle::bordered, tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("authCancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_model.cancel(); });
    buttons->addWidget(cancel);
    m_connect = new HoverButton(HoverStyle::prominent, tr("Connect"), this);
    m_connect->setObjectName(QStringLiteral("authSubmit"));
    connect(m_connect, &QAbstractButton::clicked, this, [this] { m_model.submit(); });
    buttons->addWidget(m_connect);
    buttons->addStretch(1);
    outer->addLayout(buttons);
}

// Applies what differs from what is on screen: a field's text is set only
// when the model holds another text, so typing never loses the cursor.
void AuthFormV::sync() {
    m_syncing = true;
    const AuthFormOutput o = m_model.output();
    // On the first run m_shown is still default-constructed. A model output equal to that default
    // would skip the block below and leave the widgets in the state build gave them, so the first
    // pass is forced.
    const bool first = !m_built;
    m_built = true;
    if (first || o != m_shown) {
        m_profileName->setText(o.profileName.value_or(QString()));
        setShown(m_profileName, o.profileName.has_value());
        setShown(m_usernameBlock, o.showsUsername);
        setShown(m_passwordBlock, o.showsPassword);
        setShown(m_pinBlock, o.showsPin);
        setShown(m_twoFABlock, o.showsTwoFA);
        setShown(m_otpBlock, o.showsOTP);
        setShown(m_fetch, o.showsFetchButton);
        setShown(m_fetchSpinner, o.showsFetchSpinner);
        setShown(m_rememberUsername, o.showsRememberUsername);
        setShown(m_rememberPin, o.showsRememberPin);
        setShown(m_autoConnect, o.showsAutoConnect);
        // Hidden once both of its checkboxes are, as an empty visible row would still take up
        // spacing in the column.
        setShown(m_optionsRow, o.showsRememberPin || o.showsAutoConnect);
        setShown(m_waitingRow, o.showsWaiting);
        // keyPressEvent reads this enabled state too, so it also decides whether Return on the
        // form submits.
        m_connect->setEnabled(o.submitEnabled);
        m_shown = o;
    }
    for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it) {
        const QString want = m_model.text(it.key());
        if (it.value()->text() != want)
            it.value()->setText(want);
    }
    const MainVM &vm = m_model.vm();
    if (m_rememberUsername->isChecked() != vm.rememberUsername)
        m_rememberUsername->setChecked(vm.rememberUsername);
    if (m_rememberPin->isChecked() != vm.rememberPin)
        m_rememberPin->setChecked(vm.rememberPin);
    if (m_autoConnect->isChecked() != vm.autoSubmitOtp)
        m_autoConnect->setChecked(vm.autoSubmitOtp);
    const QList<std::pair<QString, QString>> choices = m_model.twoFAChoices();
    // An empty choice list equals the initial m_choicesShown, so without the first-run test
    // "Manual Input" would never be added.
    if (first || choices != m_choicesShown) {
        m_twoFA->clear();
        m_twoFA->addItem(tr("Manual Input"));
        for (const auto &[id, name] : choices)
            m_twoFA->addItem(name, id);
        m_choicesShown = choices;
    }
    // Index 0 is "Manual Input", and the choices follow from 1. With choices A and B, a selected B
    // gives 2; an id that is not in the list makes findData return -1, which max turns into 0.
    const int at = vm.selectedTwoFAId() ? std::max(0, m_twoFA->findData(*vm.selectedTwoFAId())) : 0;
    if (m_twoFA->currentIndex() != at)
        m_twoFA->setCurrentIndex(at);
    // Cleared only after the last widget change, because setCurrentIndex emits its signal before
    // it returns.
    m_syncing = false;
}

std::optional<AuthFormV::Field> AuthFormV::focusedField() const {
    // At most one widget has the keyboard focus, so the hash's unspecified order does not affect
    // the result.
    for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it)
        if (it.value()->hasFocus())
            return it.key();
    return std::nullopt;
}

void AuthFormV::focusField(std::optional<Field> f) {
    // nullopt asks for no focused field, so a focused widget inside the form gives the focus up.
    if (!f) {
        if (QWidget *w = focusWidget(); w && isAncestorOf(w))
            w->clearFocus();
        return;
    }
    // value() returns null for a field that was never added, and the request is then ignored.
    if (QLineEdit *edit = m_fields.value(*f))
        edit->setFocus(Qt::OtherFocusReason);
}

void AuthFormV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    setFocus(Qt::OtherFocusReason);
    // Keeps at most one job pending if the form is shown again. initialFocus is asked when the job
    // runs, not now, so the answer fits the form's state after the delay.
    m_focusJob.cancel();
    // The job is owned by this form: it dies with it and never runs after.
    m_focusJob = Clock::shared().after(focusDelay, [this] { focusField(m_model.initialFocus()); }, this);
}

void AuthFormV::hideEvent(QHideEvent *e) {
    // A form hidden before the delay ends must not move the focus afterwards.
    m_focusJob.cancel();
    QWidget::hideEvent(e);
}

void AuthFormV::keyPressEvent(QKeyEvent *e) {
    // Escape with a modifier held is not a cancel and goes on to the base class.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        m_model.cancel();
        return;
    }
    // Handles Return when the focus is on the form itself or on a child that leaves the key
    // unhandled; Return in a text field is consumed by eventFilter first. With Connect disabled
    // the key falls through to the base class.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && m_connect->isEnabled()) {
        m_model.submit();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool AuthFormV::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it) {
                // Only the registered edits are treated here; Return on another watched object
                // goes to the base filter.
                if (it.value() != watched)
                    continue;
                // A returned field is where the focus goes next. The test matters because
                // focusField(nullopt) would clear the focus instead of leaving it in place.
                if (const std::optional<Field> next = m_model.submitFromField())
                    focusField(next);
                // Consumes the key even when no focus moves, so it does not travel on to
                // keyPressEvent and submit a second time.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tovi
