#pragma once

#include "base/Cancellation.h"

#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

namespace tovi {

// One peer registration of the hosted device key, as a bundle of the steps
// it is made of, so that its order and its stale-result rules are tested
// without a node service: register the key, and when the service says the
// key belongs to another account, rotate it once (only when the shared
// tunnel allows it) and register the new one.
template <class Reply>
struct HostedPeerRegistrationFlow {
    // The device public key (Base64) to register; may throw.
    std::function<QString()> currentPublicKey;
    // Registers the key with the node service.
    std::function<QCoro::Task<Reply>(QString)> registerKey;
    // The failure says the key is used by another account.
    std::function<bool(std::exception_ptr)> isKeyInUse;
    // Rotates after `refused` was refused, in turn with the shared tunnel's
    // other work; true when a key to register is in place, false when the
    // rotation was not allowed.
    std::function<QCoro::Task<bool>(QString)> rotateSerialized;
    // Notes the key of a registration that was accepted and is still current.
    std::function<void(QString)> recordRegistered;
    // Thrown when the rotation was not allowed.
    std::function<std::exception_ptr()> refusedError;
    std::function<std::optional<qint64>()> sessionToken;
    // The caller still wants this registration.
    std::function<bool()> isCurrentIntent;

    // The reply and the key it was registered with. Ends as cancelled
    // whenever, before registering or after a step, the hosted session
    // changed or the caller no longer wants the result.
    QCoro::Task<std::pair<Reply, QString>> run() const;
};

template <class Reply>
QCoro::Task<std::pair<Reply, QString>> HostedPeerRegistrationFlow<Reply>::run() const {
    // Copied before the first suspension: the caller's object may go first.
    const HostedPeerRegistrationFlow flow = *this;
    const std::optional<qint64> token0 = flow.sessionToken();
    const auto current = [&flow, token0] { return flow.sessionToken() == token0 && flow.isCurrentIntent(); };
    if (!token0 || !current())
        throw CancellationError();

    QString key = flow.currentPublicKey();
    std::exception_ptr failure;
    try {
        Reply reply = co_await flow.registerKey(key);
        if (!current())
            throw CancellationError();
        flow.recordRegistered(key);
        co_return std::pair<Reply, QString>(std::move(reply), key);
    } catch (const CancellationError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!flow.isKeyInUse(failure))
        std::rethrow_exception(failure);

    if (!current())
        throw CancellationError();
    if (!co_await flow.rotateSerialized(key))
        std::rethrow_exception(flow.refusedError());
    if (!current())
        throw CancellationError();
    key = flow.currentPublicKey();
    // A second refusal is the service's answer as it stands: no second rotation.
    Reply reply = co_await flow.registerKey(key);
    if (!current())
        throw CancellationError();
    flow.recordRegistered(key);
    co_return std::pair<Reply, QString>(std::move(reply), key);
}

} // namespace tovi
