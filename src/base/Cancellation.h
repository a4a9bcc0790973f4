#pragma once

#include <QtGlobal>
#include <exception>
#include <functional>
#include <memory>

namespace tovi {

// Thrown by awaitables and tasks that were cancelled. Callers that treat
// cancellation as "just stop" catch this type alone.
class CancellationError : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};

// Whether a caught failure is a CancellationError.
bool isCancellation(const std::exception_ptr &failure);

namespace detail {
struct CancellationState;
}

// Keeps a cancellation callback registered for as long as it lives.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, quint64 id);
    CancellationRegistration(CancellationRegistration &&other) noexcept;
    CancellationRegistration &operator=(CancellationRegistration &&other) noexcept;
    CancellationRegistration(const CancellationRegistration &) = delete;
    CancellationRegistration &operator=(const CancellationRegistration &) = delete;
    ~CancellationRegistration();
    void reset();

private:
    std::weak_ptr<detail::CancellationState> m_state;
    quint64 m_id = 0;
};

// Read side of a cancellation. A default-constructed token never cancels.
// Callbacks run on the thread that calls CancellationSource::cancel(), which
// for the app is the main thread.
class CancellationToken {
public:
    CancellationToken() = default;
    bool isCancelled() const;
    void throwIfCancelled() const;
    bool canBeCancelled() const { return bool(m_state); }
    // Runs `fn` once on cancellation, or at once if already cancelled.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> fn) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> s) : m_state(std::move(s)) {}
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationSource {
public:
    CancellationSource();
    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

} // namespace tovi
