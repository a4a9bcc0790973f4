/*
 * Lets one source tell its tokens to stop, through a state they share. The source and its tokens
 * own that state, while a registration only points to it weakly and withdraws its callback when it
 * dies. The mutex guards the flag and the callback map, and callbacks run with it released.
 */
#include "base/Cancellation.h"

#include <QtGlobal>
#include <map>
#include <mutex>
#include <vector>

namespace tovi::detail {
struct CancellationState {
    std::mutex mutex;
    bool cancelled = false;
    // Starts at 1 because id 0 marks a registration that holds nothing.
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
};
} // namespace tovi::detail

namespace tovi {

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state, quint64 id)
    : m_state(state), m_id(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id) {
    other.m_id = 0;
}

CancellationRegistration &CancellationRegistration::operator=(CancellationRegistration &&other) noexcept {
    if (this != &other) {
        // Withdraws the callback held so far; otherwise it would stay in its map with no
        // registration left to remove it.
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
    if (auto s = m_state.lock(); s && m_id) {
        std::lock_guard lock(s->mutex);
        s->callbacks.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}

bool CancellationToken::isCancelled() const {
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> fn) const {
    if (!m_state)
        return {};
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->cancelled) {
            const quint64 id = m_state->nextId++;
            m_state->callbacks.emplace(id, std::move(fn));
            return CancellationRegistration(m_state, id);
        }
    }
    // Runs after the lock is released: fn may use the same token, and std::mutex is not recursive.
    fn();
    return {};
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

void CancellationSource::cancel() {
    std::map<quint64, std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        // Taking the map under the lock makes each callback run once, in registration order. From
        // here on, resetting a registration finds nothing to erase and no longer holds its
        // callback back.
        callbacks.swap(m_state->callbacks);
    }
    for (auto &[id, fn] : callbacks)
        fn();
}

bool CancellationSource::isCancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

bool isCancellation(const std::exception_ptr &failure) {
    try {
        // Rethrowing is how the type behind an exception_ptr is found; the pointer must not be
        // null.
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tovi
