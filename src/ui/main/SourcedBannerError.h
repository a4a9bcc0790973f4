#pragma once

#include <QHash>
#include <QString>
#include <optional>

namespace tovi {

// What a view model's error banner shows, which source produced it, and the
// generations that decide whether a late result may still change it: a
// failure of an operation that began before a reset, or before a newer
// success of its own source, is dropped. `Source` needs == and qHash.
template <class Source>
struct SourcedBannerError {
    std::optional<QString> message;
    std::optional<Source> source; // present exactly when message is
    qint64 messageGen = 0;
    qint64 lastIssuedGen = 0;
    QHash<Source, qint64> lastSuccessGen;
    qint64 resetGen = 0;

    // An operation whose result comes later takes its generation when it starts.
    qint64 nextGeneration() { return ++lastIssuedGen; }

    // Returns whether the message is now shown.
    bool record(const QString &m, const Source &s, qint64 g) {
        if (resetGen >= g)
            return false;
        if (auto it = lastSuccessGen.constFind(s); it != lastSuccessGen.cend() && g < *it)
            return false;
        message = m;
        source = s;
        messageGen = g;
        return true;
    }
    void record(const QString &m, const Source &s) { record(m, s, nextGeneration()); }

    void recordSuccess(const Source &s, qint64 g) {
        qint64 &best = lastSuccessGen[s];
        best = std::max(best, g);
        if (source && *source == s && messageGen < g)
            clear();
    }

    // Hides the message; a failure started earlier may still appear.
    void clear() {
        message.reset();
        source.reset();
        messageGen = 0;
    }

    // Voids every generation issued so far and forgets the successes.
    void reset() {
        clear();
        lastSuccessGen.clear();
        resetGen = lastIssuedGen;
    }
};

// Copies the banner message into a published optional string when they
// differ; returns whether it wrote.
inline bool mirrorBannerMessage(const std::optional<QString> &message, std::optional<QString> &published) {
    if (message == published)
        return false;
    published = message;
    return true;
}

} // namespace tovi
