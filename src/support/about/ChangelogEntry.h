#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace tovi {

// One version of the release notes.
struct ChangelogEntry {
    QUuid id;
    QString version;
    QString date;
    QStringList items;

    // The release notes in the user's first preferred language, read once.
    static const QList<ChangelogEntry> &all();
    // The notes of the first candidate for `language` found in `directory`;
    // empty when none can be read.
    static QList<ChangelogEntry> load(const QString &language, const QString &directory = QStringLiteral(":/changelog"));
    // Resource names without extension, best first: "changelog_zh-Hans-CN",
    // "changelog_zh-Hans", "changelog_zh", "changelog".
    static QStringList resourceCandidates(const QString &language);
    // "## v<version> (<date>)" headings with "- " items below them.
    static QList<ChangelogEntry> parse(const QString &text);
};

} // namespace tovi
