/*
 * Builds the map that the handshake packs and sends, including a device name cut to a byte limit.
 * The name goes through pairingDeviceName here as well, so a caller may pass it raw or already
 * shortened.
 */
#include "companion/QVAppAuthRequest.h"

#include <QTextBoundaryFinder>

namespace tovi {

namespace {
constexpr qsizetype kMaxNameBytes = 255;
const QString kFallbackName = QStringLiteral("Tovi");
} // namespace

QString pairingDeviceName(const QString &name) {
    // QString::trimmed() drops exactly Unicode white space and line breaks.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return kFallbackName;

    // Walks whole graphemes while counting UTF-8 bytes, so a cut cannot split an emoji sequence or
    // a letter from its accent.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    qsizetype bytes = 0;
    qsizetype end = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next != -1; next = graphemes.toNextBoundary()) {
        const qsizetype len = QStringView(trimmed).mid(end, next - end).toUtf8().size();
        // With 254 bytes taken, a two-byte "é" would make 256, so the name ends at 254.
        if (bytes + len > kMaxNameBytes)
            break;
        bytes += len;
        end = next;
    }
    // end stays 0 when the first grapheme alone exceeds the limit; the fallback avoids an empty
    // name.
    return end == 0 ? kFallbackName : trimmed.left(end);
}

MsgValue::Map appAuthRequestBody(const QVPairingSelection &selection, const QByteArray &signPk,
                                 const QByteArray &encPk, const QString &name) {
    MsgValue::Map body{
        {QStringLiteral("sign_pk"), signPk},
        {QStringLiteral("enc_pk"), encPk},
        {QStringLiteral("app_tag"), QStringLiteral("tovi")},
        {QStringLiteral("name"), pairingDeviceName(name)},
    };
    if (selection.syncsAppData)
        body.insert(QStringLiteral("app_data"), true);
    if (selection.readsTwoFA) {
        body.insert(QStringLiteral("ap"), true);
        body.insert(QStringLiteral("requested_scopes"), MsgValue::List{QStringLiteral("2fa")});
    }
    return body;
}

} // namespace tovi
