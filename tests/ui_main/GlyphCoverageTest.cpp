#include "support/ToviTest.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QSet>

namespace tovi {
namespace {

struct Use {
    char32_t ucs4;
    QString where; // file:line
};

// Decodes the C escapes of a string literal's body into its UTF-8 bytes.
QByteArray literalBytes(const QString &body) {
    QByteArray out;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        if (c != QLatin1Char('\\') || i + 1 >= body.size()) {
            out += QString(c).toUtf8();
            continue;
        }
        const QChar e = body.at(++i);
        if (e == QLatin1Char('x')) {
            qsizetype j = i + 1;
            while (j < body.size() && j < i + 3 && isxdigit(body.at(j).toLatin1()))
                ++j;
            out += char(body.mid(i + 1, j - i - 1).toUInt(nullptr, 16));
            i = j - 1;
        } else if (e == QLatin1Char('u') || e == QLatin1Char('U')) {
            const int n = e == QLatin1Char('u') ? 4 : 8;
            const char32_t cp = body.mid(i + 1, n).toUInt(nullptr, 16);
            out += QString::fromUcs4(&cp, 1).toUtf8();
            i += n;
        } else {
            out += '?'; // \n, \t, \" and the like: ASCII, never drawn as a glyph
        }
    }
    return out;
}

// Every character beyond ASCII that the app's sources put into a text:
// in string literals (written out or escaped) and in QChar(0x…) constants.
QList<Use> nonAsciiTextCharacters() {
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    static const QRegularExpression qchar(QStringLiteral(R"re(QChar\(\s*(?:0x([0-9A-Fa-f]{3,6})|u'\\u([0-9A-Fa-f]{4})')\s*\))re"));
    QList<Use> uses;
    QDirIterator it(QStringLiteral(TOVI_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        for (int n = 0; n < lines.size(); ++n) {
            QString line = lines[n];
            if (line.trimmed().startsWith(QLatin1String("//")))
                continue;
            // Texts the app never draws: a payload shown through its English
            // display text, and the reason handed to logind's inhibitor.
            if (line.contains(QLatin1String("checkTimeoutText =")) || line.contains(QLatin1String("terminationReason =")))
                continue;
            const QString where = path.mid(QStringLiteral(TOVI_SOURCE_DIR).size() + 1) + QLatin1Char(':') + QString::number(n + 1);
            auto add = [&](const QString &text) {
                for (char32_t cp : text.toUcs4())
                    if (cp > 0x7E)
                        uses.append({cp, where});
            };
            for (auto m = literal.globalMatch(line); m.hasNext();) {
                const QString text = QString::fromUtf8(literalBytes(m.next().captured(1)));
                // Log lines ("[Tag] …") keep the wording the logs are searched
                // by; the log view renders them through the logger.
                if (!text.startsWith(QLatin1Char('[')))
                    add(text);
            }
            for (auto m = qchar.globalMatch(line); m.hasNext();) {
                const auto match = m.next();
                const QString hex = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
                const char32_t cp = hex.toUInt(nullptr, 16);
                add(QString::fromUcs4(&cp, 1));
            }
        }
    }
    return uses;
}

// A character the default font has no glyph for is drawn as a box on a
// desktop with the distribution's default fonts.
TEST(GlyphCoverage, EveryTextCharacterIsInTheDefaultFont) {
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    const QList<Use> uses = nonAsciiTextCharacters();
    ASSERT_FALSE(uses.isEmpty()) << "no texts found under " TOVI_SOURCE_DIR "/src";
    QSet<char32_t> reported;
    for (const Use &u : uses) {
        // Line and paragraph separators and the like are layout, not glyphs.
        const auto category = QChar::category(u.ucs4);
        if (category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph || category == QChar::Other_Control
            || category == QChar::Other_Surrogate)
            continue;
        if (metrics.inFontUcs4(u.ucs4) || reported.contains(u.ucs4))
            continue;
        reported.insert(u.ucs4);
        ADD_FAILURE() << "U+" << QString::number(uint(u.ucs4), 16).toUpper().rightJustified(4, QLatin1Char('0')).toStdString()
                      << " at " << u.where.toStdString() << " is not in the default font "
                      << QFontInfo(font).family().toStdString();
    }
}

} // namespace
} // namespace tovi
