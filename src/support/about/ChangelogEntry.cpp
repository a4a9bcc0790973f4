/*
 * Finds the release notes that fit the user's language and parses them into entries. all() takes
 * the system language to load(), which tries the names from resourceCandidates() in order and
 * hands the first file it can read and decode to parse(). The choice ends there: a file that
 * parses to no entries does not lead on to the next candidate.
 */
#include "support/about/ChangelogEntry.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>

namespace tovi {

namespace {

// Blanks and tabs only: other white space belongs to the text.
QString trimBlanks(const QString &s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && (s[begin] == u' ' || s[begin] == u'\t'))
        ++begin;
    while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'\t'))
        --end;
    return s.mid(begin, end - begin);
}

} // namespace

const QList<ChangelogEntry> &ChangelogEntry::all() {
    // The static is filled on the first call and kept, so a later change of system language has no
    // effect until restart.
    static const QList<ChangelogEntry> entries = [] {
        const QStringList languages = QLocale::system().uiLanguages();
        return load(languages.isEmpty() ? QStringLiteral("en") : languages.first());
    }();
    return entries;
}

QStringList ChangelogEntry::resourceCandidates(const QString &language) {
    // With underscores unified, "zh_CN" gives "changelog_zh-CN", "changelog_zh-Hans",
    // "changelog_zh" and "changelog", in that order.
    const QString n = QString(language).replace(u'_', u'-');
    const QStringList parts = n.split(u'-', Qt::SkipEmptyParts);
    QStringList out;
    const auto add = [&out](const QString &tag) {
        const QString name = QStringLiteral("changelog_") + tag;
        // A bare "en" is added both as the full tag and as its first part; this keeps it from
        // being tried twice.
        if (!out.contains(name))
            out << name;
    };
    if (!n.isEmpty())
        add(n);
    // A second part of four letters is taken as the script, so "zh-Hans-CN" also tries "zh-Hans".
    if (parts.size() >= 2 && parts[1].size() == 4)
        add(parts[0] + u'-' + parts[1]);
    if (n == QLatin1String("zh-CN"))
        add(QStringLiteral("zh-Hans"));
    else if (n == QLatin1String("zh-TW") || n == QLatin1String("zh-HK"))
        add(QStringLiteral("zh-Hant"));
    if (!parts.isEmpty())
        add(parts[0]);
    out << QStringLiteral("changelog");
    return out;
}

QList<ChangelogEntry> ChangelogEntry::load(const QString &language, const QString &directory) {
    for (const QString &name : resourceCandidates(language)) {
        QFile file(directory + u'/' + name + QStringLiteral(".txt"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        QStringDecoder decoder(QStringDecoder::Utf8);
        // decode() does its work when converted to a QString, so hasError() is meaningful only
        // after this line.
        const QString text = decoder.decode(bytes);
        if (decoder.hasError())
            continue;
        return parse(text);
    }
    return {};
}

QList<ChangelogEntry> ChangelogEntry::parse(const QString &text) {
    // The CRLF pair comes first in the pattern so that it counts as one break, not two.
    static const QRegularExpression newline(QStringLiteral("\r\n|[\n\r\v\f\u0085\u2028\u2029]"));
    QList<ChangelogEntry> result;
    QString version;
    QString date;
    QStringList items;
    const auto flush = [&] {
        // An empty version means no valid heading has been met, so items gathered without one are
        // dropped.
        if (!version.isEmpty())
            result.append(ChangelogEntry{QUuid::createUuid(), version, date, items});
    };
    for (const QString &raw : text.split(newline)) {
        const QString line = trimBlanks(raw);
        if (line.startsWith(QLatin1String("## v"))) {
            flush();
            // For "## v1.2 (May)" the rest is "1.2 (May)", with the brackets at 4 and 8: version
            // "1.2", and 8 - 4 - 1 = 3 characters of date.
            const QString rest = line.mid(4);
            const qsizetype open = rest.indexOf(u'(');
            const qsizetype close = open < 0 ? -1 : rest.indexOf(u')', open + 1);
            // A heading without "(…)" ends the entry before it and starts none.
            if (open < 0 || close < 0) {
                version.clear();
                date.clear();
            } else {
                version = trimBlanks(rest.left(open));
                date = rest.mid(open + 1, close - open - 1);
            }
            items.clear();
        } else if (line.startsWith(QLatin1String("- "))) {
            items << line.mid(2);
        }
    }
    // No heading follows the last entry, so it has to be stored here.
    flush();
    return result;
}

} // namespace tovi
