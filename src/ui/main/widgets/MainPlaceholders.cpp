#include "ui/main/widgets/MainPlaceholders.h"

#include "app/AppState.h"
#include "ui/main/CopyFeedbackVM.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovi {
namespace {

QString tr(const char *text) { return QCoreApplication::translate("MainWindow", text); }

QString statusLine(const std::optional<VPNConn> &conn) {
    if (!conn)
        return tr("Disconnected");
    switch (conn->status.kind()) {
    case VPNStatus::Kind::connected:
        return tr("Connected");
    case VPNStatus::Kind::connecting:
        return tr("Connecting...");
    case VPNStatus::Kind::disconnecting:
        return tr("Disconnecting...");
    case VPNStatus::Kind::error:
        return conn->status.errorMessage();
    case VPNStatus::Kind::disconnected:
        break;
    }
    return tr("Disconnected");
}

} // namespace

ProfileCardV::ProfileCardV(const VPNProfile &profile, MainVM &, AppState &appState, std::function<void()> onTap,
                           QWidget *parent)
    : QWidget(parent), m_profile(profile), m_appState(appState), m_onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("profileCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    auto *name = plainLabel(profile.name, this);
    name->setObjectName(QStringLiteral("cardName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    col->addWidget(name);
    m_status = plainLabel({}, this);
    m_status->setFont(TextStyles::caption(font()));
    col->addWidget(m_status);
    row->addLayout(col, 1);
    auto *proto = plainLabel(profile.protocolType == VPNProtocol::openVPN ? QStringLiteral("OpenVPN")
                                                                          : QStringLiteral("WireGuard"),
                             this);
    proto->setFont(TextStyles::caption(font()));
    row->addWidget(proto);
    applyHoverCursor(this);
    // Only a status change redraws the line; traffic ticks leave it alone.
    connect(&appState, &AppState::connsChanged, this, &ProfileCardV::refresh);
    refresh();
}

void ProfileCardV::refresh() {
    const QString text = statusLine(m_appState.conn(m_profile.id));
    if (m_status->text() != text)
        m_status->setText(text);
}

void ProfileCardV::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && m_onTap)
        m_onTap();
}

NodeCardV::NodeCardV(const HostedNode &node, HostedVM &, AppState &, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), m_onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("nodeCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    auto *name = plainLabel(node.name, this);
    name->setObjectName(QStringLiteral("cardName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    row->addWidget(name, 1);
    auto *type = plainLabel(node.nodeType, this);
    type->setFont(TextStyles::caption(font()));
    row->addWidget(type);
    applyHoverCursor(this);
}

void NodeCardV::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && m_onTap)
        m_onTap();
}

PlaceholderPageV::PlaceholderPageV(const QString &title, const QString &body, std::function<void()> close,
                                   QWidget *parent)
    : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(20, 12, 20, 20);
    auto *back = new HoverButton(HoverStyle::plain, tr("Back"), this);
    back->setObjectName(QStringLiteral("pageBackButton"));
    back->setSymbol(QStringLiteral("chevron.left"));
    connect(back, &QAbstractButton::clicked, this, [close = std::move(close)] { close(); });
    col->addWidget(back, 0, Qt::AlignLeft);
    auto *t = plainLabel(title, this);
    QFont f = t->font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    t->setFont(f);
    col->addWidget(t);
    auto *b = plainLabel(body, this);
    b->setWordWrap(true);
    col->addWidget(b);
    col->addStretch();
}

ProfileDetailV::ProfileDetailV(std::function<void()> close, MainVM &, AppState &, const VPNProfile &profile,
                               QWidget *parent)
    : PlaceholderPageV(profile.name, profile.serverAddress, std::move(close), parent) {
    setObjectName(QStringLiteral("profileDetail"));
}

NodeDetailV::NodeDetailV(std::function<void()> close, HostedVM &, AppState &, const HostedNode &node, QWidget *parent)
    : PlaceholderPageV(node.name, node.nodeType, std::move(close), parent) {
    setObjectName(QStringLiteral("nodeDetail"));
}

AuthFormV::AuthFormV(MainVM &vm, QWidget *parent) : QWidget(parent), m_vm(vm) {
    setObjectName(QStringLiteral("authForm"));
    const std::optional<VPNProfile> profile = vm.selectedProfile();
    const VPNAuthMode mode = profile ? profile->authMode().value_or(VPNAuthMode::password) : VPNAuthMode::password;
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(20, 20, 20, 20);
    auto *title = plainLabel(tr("VPN Authentication"), this);
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    col->addWidget(title);
    if (profile)
        col->addWidget(plainLabel(profile->name, this));
    auto *form = new QFormLayout;
    col->addLayout(form);

    auto field = [&](const char *label, QString MainVM::*member, bool secret, const char *name) {
        auto *edit = new QLineEdit(this);
        edit->setObjectName(QLatin1String(name));
        if (secret)
            edit->setEchoMode(QLineEdit::Password);
        edit->setText(m_vm.*member);
        connect(edit, &QLineEdit::textEdited, this, [this, member](const QString &t) { m_vm.*member = t; });
        connect(&m_vm, &MainVM::authFieldsChanged, edit, [this, edit, member] {
            if (edit->text() != m_vm.*member)
                edit->setText(m_vm.*member);
        });
        form->addRow(tr(label), edit);
    };
    const bool pinMode = mode == VPNAuthMode::otpPin || mode == VPNAuthMode::pin;
    const bool otpMode = mode == VPNAuthMode::otpPin || mode == VPNAuthMode::otp;
    if (mode == VPNAuthMode::password) {
        field("Username", &MainVM::authUsername, false, "authUsername");
        field("Password", &MainVM::authPswd, true, "authPswd");
    }
    if (pinMode)
        field("PIN", &MainVM::authPin, true, "authPin");
    if (otpMode) {
        field("One-time code", &MainVM::authOtp, false, "authOtp");
        auto *entries = new QComboBox(this);
        entries->setObjectName(QStringLiteral("twoFAEntry"));
        auto fill = [this, entries] {
            m_syncing = true;
            entries->clear();
            entries->addItem(tr("None"));
            for (const TwoFAEntry &e : m_vm.twoFAEntries())
                entries->addItem(e.issuer && !e.issuer->isEmpty() ? e.label + QStringLiteral(" (") + *e.issuer + ')'
                                                                   : e.label,
                                 e.id);
            const int at = m_vm.selectedTwoFAId() ? entries->findData(*m_vm.selectedTwoFAId()) : 0;
            entries->setCurrentIndex(std::max(at, 0));
            m_syncing = false;
        };
        fill();
        connect(&m_vm, &MainVM::twoFAEntriesChanged, entries, fill);
        connect(&m_vm, &MainVM::selectedTwoFAIdChanged, entries, fill);
        connect(entries, &QComboBox::currentIndexChanged, this, [this, entries](int i) {
            if (m_syncing)
                return;
            const QVariant id = entries->itemData(i);
            m_vm.setSelectedTwoFAId(id.isValid() ? std::optional(id.toString()) : std::nullopt);
        });
        form->addRow(tr("Two-factor entry"), entries);
        auto *fetch = new QPushButton(tr("Fetch Code"), this);
        fetch->setObjectName(QStringLiteral("fetchOTP"));
        connect(fetch, &QPushButton::clicked, this, [this] { QCoro::connect(m_vm.fetchOTP(), this, [](bool) {}); });
        connect(&m_vm, &MainVM::isFetchingOTPChanged, fetch, [this, fetch] { fetch->setEnabled(!m_vm.isFetchingOTP()); });
        form->addRow(QString(), fetch);
    }
    auto toggle = [&](const char *label, bool MainVM::*member, const char *name) {
        auto *box = new QCheckBox(tr(label), this);
        box->setObjectName(QLatin1String(name));
        box->setChecked(m_vm.*member);
        connect(box, &QCheckBox::toggled, this, [this, member](bool on) { m_vm.*member = on; });
        connect(&m_vm, &MainVM::authFieldsChanged, box, [this, box, member] { box->setChecked(m_vm.*member); });
        col->addWidget(box);
    };
    if (mode == VPNAuthMode::password)
        toggle("Remember username", &MainVM::rememberUsername, "rememberUsername");
    if (pinMode)
        toggle("Remember PIN", &MainVM::rememberPin, "rememberPin");
    if (otpMode)
        toggle("Submit automatically when the code arrives", &MainVM::autoSubmitOtp, "autoSubmitOtp");
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("authCancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { m_vm.setShowAuthSheet(false); });
    auto *ok = new QPushButton(tr("Connect"), this);
    ok->setObjectName(QStringLiteral("authSubmit"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { QCoro::connect(m_vm.submitAuth(), this, [] {}); });
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    col->addLayout(buttons);
}

DeploySheetV::DeploySheetV(std::function<void()> dismiss, CopyFeedbackVM *copyFeedback, const QString &setupCmd,
                           QWidget *parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("deploySheet"));
    setWindowTitle(tr("Deploy New Node"));
    auto *col = new QVBoxLayout(this);
    col->addWidget(plainLabel(tr("Deploy New Node"), this));
    if (setupCmd.isEmpty()) {
        col->addWidget(plainLabel(tr("This build names no web site with the node setup script."), this));
    } else {
        col->addWidget(plainLabel(tr("Run this on the server:"), this));
        auto *cmd = new QLineEdit(setupCmd, this);
        cmd->setObjectName(QStringLiteral("setupCommand"));
        cmd->setReadOnly(true);
        col->addWidget(cmd);
        auto *copy = new QPushButton(tr("Copy"), this);
        connect(copy, &QPushButton::clicked, this, [copyFeedback, setupCmd] {
            if (copyFeedback)
                copyFeedback->copy(setupCmd, QStringLiteral("setup"));
        });
        col->addWidget(copy, 0, Qt::AlignRight);
    }
    auto *close = new QPushButton(tr("Done"), this);
    connect(close, &QPushButton::clicked, this, [dismiss = std::move(dismiss)] { dismiss(); });
    col->addWidget(close, 0, Qt::AlignRight);
}

} // namespace tovi
