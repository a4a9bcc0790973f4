/*
 * Keeps what a settings panel shows of the API token and changes it by running the functions of a
 * Store. load() reads the file into the token and the status; generate() makes a new token and
 * takes over the result, or reloads on failure. The token is empty until one of them succeeds and
 * again after reset(). The methods that change this state emit changed(), and the view then reads
 * the getters again.
 */
#include "app/APITokenVM.h"

#include "platform/Clipboard.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>

namespace tovi {

namespace APITokenPresentation {

// No text for missing, as having no token yet is a normal state.
std::optional<QString> message(APITokenFile::Failure f) {
    using F = APITokenFile::Failure;
    auto tr = [](const char *text) { return QCoreApplication::translate("APIToken", text); };
    switch (f) {
    case F::missing: return std::nullopt;
    case F::notRegular: return tr("~/.config/tovi or the token file is a symbolic link or not a regular file.");
    case F::wrongOwner: return tr("The token file is not owned by you.");
    case F::wrongMode:
        return tr("The token file must have mode 0600. Run chmod 600 ~/.config/tovi/api-token, or delete it and generate again.");
    case F::badContent: return tr("The token file must contain 64 hex characters. Delete it and generate again.");
    case F::unreadable: return tr("Could not read ~/.config/tovi/api-token or its folder.");
    case F::generationFailed:
    case F::writeFailed: return tr("Could not save API token. Please retry.");
    case F::badDirectory: {
        // The name comes from the latest read or write on this thread, so it must be asked for
        // before another one clears it. When it is empty the general text is used.
        const QString folder = APITokenFile::lastRefusedFolder();
        if (folder.isEmpty())
            return tr("~/.config/tovi must be a folder owned by you that others cannot write to.");
        return tr("The folder %1 must belong to you or root, and others must not be able to write to it "
                  "(only root's sticky folders, such as /tmp, may be open to others).")
            .arg(folder);
    }
    case F::wrongLocation: return tr("Save the file as ~/.config/tovi/api-token.");
    }
    return std::nullopt;
}

} // namespace APITokenPresentation

APITokenVM::Store APITokenVM::Store::fileStore() {
    return {false, [] { return APITokenFile::readDefault(); }, [] { return APITokenFile::generateAndWrite(); },
            [](const QString &token, const QString &path) { return APITokenFile::exportTo(token, path); }};
}

// m_needsExport is set from m_store and not from the moved-from parameter; this works because
// m_store is declared, and so initialized, first.
APITokenVM::APITokenVM(Store store, UserDefaults &defaults, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_defaults(defaults),
      m_needsExport(m_store.usesKeychain && defaults.boolValue(needsExportKey)) {}

QString APITokenVM::maskedToken() const {
    if (m_revealed)
        return m_token;
    // With no token this is the twelve bullets alone.
    return QString(12, QChar(0x2022)) + m_token.right(4);
}

std::optional<QString> APITokenVM::visibleMessage() const {
    // The error of a failed generate() goes first, since the status beside it may be ready when
    // the old file is still good.
    if (m_errorMessage)
        return m_errorMessage;
    if (m_status.kind == APITokenPresentation::Status::Kind::failure)
        return APITokenPresentation::message(m_status.failure);
    return std::nullopt;
}

void APITokenVM::load() {
    m_errorMessage.reset();
    const APITokenFile::TokenResult r = m_store.read();
    if (r.ok())
        m_status = APITokenPresentation::Status::ready();
    else if (r.failure() == APITokenFile::Failure::missing)
        m_status = APITokenPresentation::Status::missing();
    else
        m_status = APITokenPresentation::Status::failed(r.failure());
    // A failed read also drops the token held before, so that copyToken() cannot hand out one the
    // file no longer backs.
    m_token = r.ok() ? r.token() : QString();
    m_needsExport = m_store.usesKeychain && m_defaults.boolValue(needsExportKey);
    Q_EMIT changed();
}

void APITokenVM::generate() {
    m_errorMessage.reset();
    const APITokenFile::TokenResult r = m_store.generate();
    if (!r.ok()) {
        AppLogger::error(QStringLiteral("[APIToken] Generation failed: ") + APITokenFile::rawValue(r.failure()));
        // The file may hold the old token, none, or even the new one if only the last folder sync
        // failed, so its state is read afresh. load() clears m_errorMessage, which is why the
        // message is set after it.
        load();
        m_errorMessage = APITokenPresentation::message(r.failure());
        Q_EMIT changed();
        return;
    }
    m_token = r.token();
    m_status = APITokenPresentation::Status::ready();
    m_needsExport = m_store.usesKeychain;
    m_defaults.setValue(needsExportKey, m_store.usesKeychain);
    Q_EMIT changed();
}

void APITokenVM::requestGenerate() {
    // Only a token that was read is worth a question. With a missing or unreadable file m_token is
    // empty and generation starts at once.
    if (!m_token.isEmpty()) {
        setConfirmingRegenerate(true);
        return;
    }
    generate();
}

void APITokenVM::copyToken() {
    // Leaves the clipboard's content alone when there is nothing to copy.
    if (m_token.isEmpty())
        return;
    Clipboard &board = Clipboard::shared();
    board.clear();
    board.setText(m_token, /*concealed=*/true);
}

// Status and needsExport stay as they were; load() must run again before a token can be shown or
// copied.
void APITokenVM::reset() {
    m_token.clear();
    m_errorMessage.reset();
    m_revealed = false;
    m_confirmingRegenerate = false;
    Q_EMIT changed();
}

void APITokenVM::setRevealed(bool on) {
    if (m_revealed == on)
        return;
    m_revealed = on;
    Q_EMIT changed();
}

void APITokenVM::setConfirmingRegenerate(bool on) {
    if (m_confirmingRegenerate == on)
        return;
    m_confirmingRegenerate = on;
    Q_EMIT changed();
}

} // namespace tovi
