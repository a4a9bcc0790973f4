#pragma once

#include <QString>

namespace tovi {

// The desktop clipboard. The app installs the Qt one (platform/widgets/);
// without it, an in-memory clipboard stands in (tests, headless tools).
class Clipboard {
public:
    virtual ~Clipboard() = default;
    static Clipboard &shared();

    virtual void clear() = 0;
    // `concealed`: a secret; clipboard managers are asked not to keep it in
    // their history ("x-kde-passwordManagerHint" = "secret").
    virtual void setText(const QString &text, bool concealed = false) = 0;
    virtual QString text() const = 0;
};

class FakeClipboard : public Clipboard {
public:
    void clear() override {
        m_text.clear();
        ++clears;
    }
    void setText(const QString &text, bool concealed = false) override {
        m_text = text;
        lastConcealed = concealed;
        ++writes;
    }
    QString text() const override { return m_text; }
    int clears = 0;
    int writes = 0;
    bool lastConcealed = false;

private:
    QString m_text;
};

} // namespace tovi
