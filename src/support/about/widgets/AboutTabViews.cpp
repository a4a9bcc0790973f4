/*
 * Builds two tab pages completely in their constructors from small plain-text labels and layouts.
 * The changelog page is static: it walks the entry list once and keeps nothing afterwards. The API
 * page is live in one place, its switch, which writes the stored setting when toggled and follows
 * that setting when it changes elsewhere. The command label and the copy button both read
 * commandTemplate, so the text shown and the text copied stay the same.
 */
#include "support/about/widgets/AboutTabViews.h"

#include "app/AppDelegate.h"
#include "app/widgets/APITokenV.h"
#include "platform/Clipboard.h"
#include "platform/UserDefaults.h"
#include "support/about/ChangelogEntry.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tovi {

namespace {


// The plain format is set before the text so that markup characters appear as typed; the label's
// automatic detection could otherwise take `<api-token>` in the command template for a rich-text
// tag. Only the WindowText role is changed, and the colour is fixed at the moment of the call.
QLabel *plainLabel(const QString &text, QWidget *parent, const QFont &font, const QColor &color) {
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

// Takes the system's fixed-width font and only the point size from the caption style, so commands
// match the size of the captions around them.
QFont monoCaption(const QFont &base) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(TextStyles::caption(base).pointSizeF());
    return f;
}

} // namespace

ChangelogV::ChangelogV(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    QFont headline = font();
    headline.setBold(true);
    auto *title = plainLabel(tr("Changelog"), this, headline, SystemColors::label(palette()));
    title->setObjectName(QStringLiteral("changelogTitle"));
    col->addWidget(title);
    const QColor secondary = SystemColors::secondary(palette());
    const QFont caption = TextStyles::caption(font());
    QFont version = font();
    version.setWeight(QFont::DemiBold);
    for (const ChangelogEntry &entry : ChangelogEntry::all()) {
        auto *block = new QVBoxLayout;
        block->setSpacing(4);
        auto *head = new QHBoxLayout;
        head->setSpacing(6);
        head->addWidget(plainLabel(tr("v%1").arg(entry.version), this, version,
                                   SystemColors::tintText(SystemColors::blue(), palette())));
        head->addWidget(plainLabel(entry.date, this, caption, secondary));
        head->addStretch(1);
        block->addLayout(head);
        // Bullet and text are separate labels, so the wrapped lines of a long item start under its
        // text and not under the bullet. The top alignment keeps the bullet at the first line, and
        // the stretch of 1 gives the text the remaining width.
        for (const QString &item : entry.items) {
            auto *row = new QHBoxLayout;
            row->setSpacing(6);
            row->addWidget(plainLabel(tr("•"), this, caption, secondary), 0, Qt::AlignTop);
            auto *text = plainLabel(item, this, caption, secondary);
            text->setWordWrap(true);
            row->addWidget(text, 1);
            block->addLayout(row);
        }
        col->addLayout(block);
    }
}

QString AboutAPITabV::usageText() {
    return QStringLiteral(u"tovi://connect?token=\u2026  \u2014 ") + tr("Connect to last used node") + u'\n' +
           QStringLiteral(u"tovi://connect?id=123&token=\u2026  \u2014 ") + tr("Connect to node #123");
}

AboutAPITabV::AboutAPITabV(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    m_allow = new HoverToggle(HoverToggle::Kind::switchToggle, tr("Allow API Call"), this);
    m_allow->setObjectName(QStringLiteral("allowAPICall"));
    // Loaded before the toggled handler is connected, so opening the page does not write the
    // setting back.
    m_allow->setChecked(UserDefaults::shared().boolValue(AppDelegate::allowAPICallKey));
    connect(m_allow, &QAbstractButton::toggled, this,
            [](bool on) { UserDefaults::shared().setValue(AppDelegate::allowAPICallKey, on); });
    // The two connections cannot loop: setChecked() emits toggled only on a real change, so a
    // write that began at the switch comes back here with the same value and stops.
    connect(&UserDefaults::shared(), &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == AppDelegate::allowAPICallKey)
            m_allow->setChecked(UserDefaults::shared().boolValue(AppDelegate::allowAPICallKey));
    });
    col->addWidget(m_allow, 0, Qt::AlignLeft);
    col->addWidget(new APITokenV(this));

    const QColor secondary = SystemColors::secondary(palette());
    const QFont caption = TextStyles::caption(font());
    auto *help = new QVBoxLayout;
    help->setSpacing(4);
    help->addWidget(plainLabel(tr("Use URL scheme to control Tovi from external apps:"), this, caption, secondary));
    auto *usage = plainLabel(usageText(), this, monoCaption(font()), secondary);
    usage->setObjectName(QStringLiteral("usage"));
    usage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    help->addWidget(usage);
    help->addWidget(
        plainLabel(tr("Every URL must include token= with the content of the api-token file:"), this, caption, secondary));
    auto *cmdRow = new QHBoxLayout;
    cmdRow->setSpacing(6);
    auto *cmd = plainLabel(commandTemplate, this, monoCaption(font()), SystemColors::label(palette()));
    cmd->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cmdRow->addWidget(cmd);
    m_copy = new HoverButton(HoverStyle::plain, {}, this);
    m_copy->setObjectName(QStringLiteral("copyCommand"));
    m_copy->setSymbol(QStringLiteral("doc.on.doc"), 14);
    m_copy->setToolTip(tr("Copy"));
    m_copy->setAccessibleName(tr("Copy"));
    // Copies the template with its placeholder still in it, not a real token.
    connect(m_copy, &QAbstractButton::clicked, this, [] {
        Clipboard::shared().clear();
        Clipboard::shared().setText(commandTemplate);
    });
    cmdRow->addWidget(m_copy);
    cmdRow->addStretch(1);
    help->addLayout(cmdRow);
    col->addLayout(help);
}

} // namespace tovi
