#pragma once

#include <QWidget>

class QLabel;

namespace tovi {

class HoverButton;
class HoverToggle;

// The Changelog tab: the release notes, newest version first as written.
class ChangelogV : public QWidget {
    Q_OBJECT
public:
    explicit ChangelogV(QWidget *parent = nullptr);
};

// The API tab: the "Allow API Call" switch, the token panel and the URL
// commands' help.
class AboutAPITabV : public QWidget {
    Q_OBJECT
public:
    static inline const QString commandTemplate = QStringLiteral("tovi://connect?token=<api-token>");
    explicit AboutAPITabV(QWidget *parent = nullptr);
    HoverToggle *allowSwitch() const { return m_allow; }
    HoverButton *copyButton() const { return m_copy; }
    // The two example lines.
    static QString usageText();

private:
    HoverToggle *m_allow;
    HoverButton *m_copy;
};

} // namespace tovi
