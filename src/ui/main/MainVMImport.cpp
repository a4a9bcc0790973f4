/*
 * Turns picked configuration files into stored profiles. A batch is worked through one file at a
 * time: complete profiles are stored at once, while those that refer to separate certificate files
 * wait in a queue and are finished one by one through the certificate picker. Picking and
 * cancelling both act on the head of that queue. The coroutines check after their wait that the
 * view model still exists, and failures go to the banner as messages of the import flow.
 */
#include "ui/main/MainVM.h"

#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"

#include <QCoreApplication>

namespace tovi {
namespace {
QString tr(const char *text) { return QCoreApplication::translate("MainVM", text); }
} // namespace

void MainVM::setImporting(bool on) {
    if (on == m_isImporting)
        return;
    m_isImporting = on;
    Q_EMIT isImportingChanged();
}

void MainVM::setShowCertPicker(bool on) {
    // An unchanged value emits nothing, so several incomplete profiles in one batch open the
    // picker once.
    if (on == m_showCertPicker)
        return;
    m_showCertPicker = on;
    Q_EMIT showCertPickerChanged(on);
}

std::optional<VPNProfile> MainVM::pendingCertProfile() const {
    // Returns a copy, or none when the queue is empty, so a caller's value survives the queue
    // moving on.
    const auto cur = m_pendingImports.current();
    return cur ? std::optional(cur->profile) : std::nullopt;
}

QList<CertReference> MainVM::pendingMissingFiles() const {
    const auto cur = m_pendingImports.current();
    return cur ? cur->missingFiles : QList<CertReference>{};
}

void MainVM::importConfig() {
    if (!m_deps.pickImportFiles)
        return;
    QPointer<MainVM> self(this);
    m_deps.pickImportFiles([self](QStringList paths) {
        // The dialog may answer after the view model is gone, and a cancelled dialog answers with
        // no paths; neither starts an import. The completion callback is empty because results
        // show through signals and the banner.
        if (self && !paths.isEmpty())
            QCoro::connect(self->importURLs(std::move(paths)), self.data(), [] {});
    });
}

void MainVM::selectStoredCopy(const VPNProfile &p) {
    // An import does not replace an existing selection. The stored version is preferred, since
    // that is what later lookups by id return; the imported one is the fallback.
    if (!m_selectedProfile)
        select(ProfileStorage::shared().profile(p.id).value_or(p));
}

QCoro::Task<void> MainVM::importURLs(QStringList paths) {
    QPointer<MainVM> self(this);
    setImporting(true);
    int imported = 0;
    std::optional<QString> lastError;
    for (const QString &path : std::as_const(paths)) {
        // Off the main thread; one file at a time, in the order picked.
        auto importing = m_importer.importProfile(path);
        const ProfileImportResult result = co_await std::move(importing);
        // The view model may have been destroyed during the wait, so no member may be touched
        // before this check.
        if (!self)
            co_return;
        switch (result.kind) {
        case ProfileImportResult::Kind::success:
            // A parsed file counts as imported only once storage has accepted it.
            if (ProfileStorage::shared().addOrUpdate(result.profile)) {
                ++imported;
                selectStoredCopy(result.profile);
                Q_EMIT profileImported(result.profile.id);
            } else {
                lastError = ProfileStorage::shared().errorMsg().value_or(
                    tr("Unable to save configuration securely. Please retry."));
                AppLogger::error(QStringLiteral("Import failed: Unable to save profile securely"));
            }
            break;
        case ProfileImportResult::Kind::needsCerts:
            // Every profile of the batch that needs files gets its turn.
            m_pendingImports.enqueue(result);
            setShowCertPicker(true);
            break;
        case ProfileImportResult::Kind::failure:
            lastError = result.error ? result.error->description() : tr("File read failed");
            AppLogger::error(QStringLiteral("Import failed: ") + (result.error ? errDesc(*result.error) : QString()));
            break;
        }
    }
    setImporting(false);
    // The banner speaks only when nothing was stored and no picker is open, and then with the last
    // error. One stored and two failed files show no error, and one failed file beside one waiting
    // for certificates does not either; those failures are only logged.
    if (imported == 0 && lastError && !m_showCertPicker)
        recordLocal(*lastError, LocalFlow::import);
    else if (imported > 0)
        clearLocal(LocalFlow::import);
}

void MainVM::showNextPendingImport() {
    m_pendingImports.advance();
    if (m_pendingImports.isEmpty()) {
        setShowCertPicker(false);
    } else {
        // A new sheet for the next profile of the batch.
        setShowCertPicker(false);
        // The setter ignores an unchanged value, so only the switch to off just before makes this
        // one emit and lets the view rebuild for the new head.
        setShowCertPicker(true);
    }
}

QCoro::Task<void> MainVM::certificatePicked(QList<CertSelection> files, std::optional<QByteArray> p12,
                                            QString password) {
    QPointer<MainVM> self(this);
    // A copy taken before the wait, because the queue can move on while the files are being
    // processed.
    const std::optional<PendingImportQueue::Pending> pending = m_pendingImports.current();
    if (!pending)
        co_return;
    const bool hasP12Entry = std::any_of(files.cbegin(), files.cend(),
                                         [](const CertSelection &s) { return s.directive == QLatin1String("pkcs12"); });
    // A bundle counts only together with a pkcs12 entry among the picks; without one it is dropped
    // and the import goes on with the plain files.
    const bool converting = p12 && hasP12Entry;
    if (converting)
        setImporting(true);
    // Converts the bundle and inlines the picks off the main thread, and
    // refuses a result that still names local files.
    // Arguments are frame locals: GCC 12 mishandles temporaries that live
    // across a co_await.
    const std::optional<QByteArray> bundle = hasP12Entry ? p12 : std::nullopt;
    auto completing = m_importer.completeWithPickedFilesAsync(pending->profile, files, bundle, password);
    const ProfileImportResult result = co_await std::move(completing);
    if (!self)
        co_return;
    // Comes before the cancellation check, so a cancelled conversion also ends the busy state.
    if (converting)
        setImporting(false);
    const std::optional<PendingImportQueue::Pending> now = m_pendingImports.current();
    // With A and B queued, cancelling A during its conversion makes B the head. The ids then
    // differ, and A's late result is dropped without being stored or moving the queue past B.
    if (!now || now->profile.id != pending->profile.id)
        co_return; // cancelled meanwhile
    if (result.isSuccess()) {
        finishCertImport(pending->profile, result.profile.rawConfig);
        co_return;
    }
    // A bundle that cannot be converted gives up this profile and moves to the next one, unlike
    // the other errors below, which leave the queue as it is.
    if (converting && result.error && result.error->kind() == ProfileImportError::Kind::pkcs12ConversionFailed) {
        recordLocal(tr("Failed to parse PKCS#12 certificate. Please check the file and password."), LocalFlow::import);
        showNextPendingImport();
        co_return;
    }
    // Still incomplete: the picker stays so the user can pick again.
    recordLocal(result.error ? result.error->description() : tr("Configuration invalid"), LocalFlow::import);
}

void MainVM::finishCertImport(const VPNProfile &pending, const QString &rawConfig) {
    VPNProfile p;
    // The stored profile gets an id of its own; the pending one's id serves only to recognise the
    // queue entry.
    p.id = QUuid::createUuid();
    p.name = pending.name;
    p.serverAddress = pending.serverAddress;
    p.protocolType = pending.protocolType;
    p.isBuiltIn = false;
    p.rawConfig = rawConfig;
    // Both permissions start off and are not taken over from the pending profile.
    p.allowCertExpired = false;
    p.allowLegacyCrypto = false;
    p.hasExplicitLegacyCrypto = true;
    ProfileStorage &store = ProfileStorage::shared();
    // When storage refuses, the method returns before the queue advances, so the picker stays on
    // this profile and the user can try again.
    if (!store.addOrUpdate(p)) {
        recordLocal(store.errorMsg().value_or(tr("Unable to save configuration securely. Please retry.")),
                    LocalFlow::import);
        return;
    }
    selectStoredCopy(p);
    Q_EMIT profileImported(p.id);
    clearLocal(LocalFlow::import);
    AppLogger::success(QStringLiteral("[Importer] Certificate files inlined; import completed: ") + p.name);
    showNextPendingImport();
}

// Drops only the current profile; the others waiting in the batch still get their turn.
void MainVM::cancelCertPicker() {
    AppLogger::info(QStringLiteral("[Importer] User cancelled certificate selection"));
    showNextPendingImport();
}

} // namespace tovi
