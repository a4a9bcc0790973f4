#pragma once

#include "Exec.h"
#include "Provider.h"
#include "platform/tunnel/WireGuardConfig.h"

#include <QHash>
#include <QSet>
#include <QPointer>
#include <QProcess>
#include <QUuid>
#include <qcoro/qcorotask.h>

namespace tovi::tunneld {

// "app.tovi.wireguard": WireGuard through the kernel module when the kernel
// has it, else wireguard-go; configured with `wg` (keys on stdin, never in
// argv) and `ip`. The configuration text ("wgConfig") is checked against the
// allow-list of WireGuardConfig and never reaches wg-quick or a shell.
//
// Provider messages:
//   0x01        → 32 bytes: counter epoch (16 raw UUID bytes), received and
//                 sent bytes (u64 little-endian), summed over the peers
//   0x02        → text: one "tovi_counter_epoch=<UUID>" line, then per peer
//                 public_key (hex), endpoint, handshake, rx/tx bytes, keepalive
//                 and allowed_ip lines (never a private or preshared key)
//   0x03 <text> → apply the configuration to the running tunnel; 0x01 on
//                 success, else 0x00 followed by the reason
//   anything else → an empty reply
// The counter epoch is new for every session and whenever counters can go
// backwards (a peer removed by a live update, a counter seen going down).
class WireGuardProvider : public Provider {
public:
    explicit WireGuardProvider(const DaemonOptions &options);
    QString identifier() const override { return QString::fromLatin1(kWireGuardProviderId); }
    bool isAvailable(QString *why = nullptr) const override;
    std::optional<Error> validate(const TunnelProviderProtocol &protocol) const override;
    NetworkClaim claim(const TunnelProviderProtocol &protocol, quint32 automaticTable = 0) const override;
    std::optional<TunnelProviderProtocol> updateFromMessage(const TunnelProviderProtocol &current,
                                                            const QByteArray &message) const override;
    std::optional<QByteArray> refusalReply(const QByteArray &message, const QString &why) const override;
    bool acceptedUpdate(const QByteArray &reply) const override { return reply.startsWith('\x01'); }
    std::unique_ptr<ProviderSession> createSession(const SessionParams &params) override;

    // What one configuration may carry: every route, address and peer is
    // read, planned and weighed (on workers) and applied by the daemon. Far above
    // real use (split-tunnel lists of a few thousand prefixes; the app's
    // shared tunnel has one peer and one address per self-hosted node).
    static constexpr qsizetype kMaxAllowedIPs = 10000; // over all peers
    static constexpr qsizetype kMaxAddresses = 1024;
    static constexpr qsizetype kMaxPeers = 1024;

    bool needsWeighing(const TunnelProviderProtocol &protocol) const override;
    std::shared_ptr<const Provider::Weighing> weigh(const TunnelProviderProtocol &protocol) const override;
    void keep(const std::shared_ptr<const Provider::Weighing> &weighing) const override;

private:
    // What validate and claim say of one configuration text, whatever
    // automatic table it is handed: `claim` without one, and the families
    // of the default routes that go into it, in the plan's order.
    struct Weighed {
        std::optional<Error> verdict;
        NetworkClaim claim;
        QStringList automaticFamilies;
    };
    struct Weighing : Provider::Weighing {
        QString text;
        Weighed weighed;
    };
    Weighed weighed(const QString &text) const;
    Weighed remember(const QString &text, const Weighed &w) const;
    // Touches nothing shared: any thread.
    static Weighed weighText(const QString &text);
    static std::optional<Error> check(const WireGuardConfig::Result &parsed);
    static NetworkClaim claimOf(const WireGuardConfig::Result &parsed, QStringList *automaticFamilies);

    DaemonOptions m_options;
    mutable QHash<QString, Weighed> m_weighed; // by configuration text
    mutable QList<QString> m_weighedOrder;     // its texts, oldest first
    mutable qsizetype m_weighedChars = 0;
};

// Error domain of WireGuard tunnel failures (last disconnect errors).
namespace wgerr {
inline constexpr auto domain = "app.tovi.wireguard";
enum Code : int {
    configurationInvalid = 10,
    interfaceFailed = 11,
    setupFailed = 12,
    helperExited = 13,
};
} // namespace wgerr

class WireGuardSession : public ProviderSession {
    Q_OBJECT
public:
    WireGuardSession(const DaemonOptions &options, SessionParams params);
    ~WireGuardSession() override;

    void start() override;
    void stop() override;
    void kill() override;
    void handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) override;
    void moveRules(quint32 priority, std::function<void(RuleMove)> done) override;

    // The reply texts, exposed for tests: `dump` is `wg show <if> dump`.
    struct PeerStats {
        QString publicKey; // Base64
        QString endpoint;
        qint64 handshake = 0;
        quint64 rx = 0;
        quint64 tx = 0;
        int keepalive = 0;
        QStringList allowedIPs;
    };
    static QList<PeerStats> parseDump(const QByteArray &dump);
    static QByteArray countersReply(const QUuid &epoch, quint64 rx, quint64 tx);
    static QByteArray runtimeReply(const QUuid &epoch, const QList<PeerStats> &peers);
    // An address of `addresses` that lies in a prefix of another interface
    // than `ownInterface`, as "<address> on <interface>"; empty when none.
    static QString onLinkElsewhere(const QStringList &addresses, const QString &ownInterface);
    // The routes the configuration's peers need, as networks, most specific
    // first, each with the source address it names (empty: none named).
    struct PlannedRoute {
        QString network;
        QString source;
        bool operator==(const PlannedRoute &) const = default;
    };
    static QList<PlannedRoute> plannedRoutes(const WireGuardConfig &cfg);

    // One route or rule a configuration asks for: the `ip` arguments that
    // add it and those that take it back. `key` is `add` without the route's
    // source, so two entries with the same key differ only in the address
    // their packets leave from.
    struct RouteEntry {
        QStringList add;
        QStringList undo;
        QStringList key;
        bool operator==(const RouteEntry &) const = default;
    };
    // One route or policy rule a configuration installs: a route's network,
    // source and table, or a rule's words. The tunnel's claim and its
    // session's `ip` runs both come from this plan.
    struct PlannedEntry {
        QString family;         // "-4" or "-6"
        QString network;        // empty for a rule
        QString source;         // empty: none named
        QString table;          // a route's table, empty for the main one
        bool automatic = false; // in the automatic table: `table` is empty until one is handed out
        QStringList rule;       // a rule's words after `add`
    };
    // The plan without a table number, the same for every session: default
    // routes are `automatic`, their table empty and their rules left out.
    static QList<PlannedEntry> plannedEntries(const WireGuardConfig &cfg);
    // `plan` with the automatic table's number: default routes go to
    // `defaultTable`, and their rules come only with it.
    static QList<PlannedEntry> withTable(const QList<PlannedEntry> &plan, quint32 defaultTable);
    static QList<PlannedEntry> plannedEntries(const WireGuardConfig &cfg, quint32 defaultTable);
    // The words of the two rules each default route in automatic `table` brings.
    static QList<QStringList> automaticRules(quint32 table);
    // Every route and rule of `cfg` on interface `ifname`, as `plannedEntries`
    // plans them; default routes go to `defaultTable` (none while it is 0).
    // Each route carries `metric` and each rule its priority from
    // `rulePriority` (see SessionParams; 0: none named), in how it is taken
    // back too, so that neither touches another's alike.
    static QList<RouteEntry> routeEntries(const WireGuardConfig &cfg, const QString &ifname, quint32 defaultTable,
                                          quint32 metric = 0, quint32 rulePriority = 0);
    // What a live update changes: entries to add, entries of ours whose
    // source changes (before, after), and entries of ours no longer wanted.
    // An entry both configurations ask for alike is never touched; one that
    // is not `owned` (it was there before the tunnel) is never changed or
    // removed.
    struct RouteChanges {
        QList<RouteEntry> add;
        QList<std::pair<RouteEntry, RouteEntry>> replace;
        QList<RouteEntry> remove;
    };
    static RouteChanges routeChanges(const QList<RouteEntry> &before, const QList<RouteEntry> &after,
                                     const QList<QStringList> &owned);
    // What a live update changes of the peers: the indexes of `after`'s peers
    // to give `wg` (new, or set otherwise than before) and the public keys of
    // the peers to remove. A peer set alike in both is left alone: giving it
    // to `wg` again would replace its allowed IPs, and for that moment its
    // packets would find no peer.
    struct PeerChanges {
        QList<qsizetype> set;
        QStringList remove;
    };
    static PeerChanges peerChanges(const WireGuardConfig &before, const WireGuardConfig &after);
    // The checks a configuration passes before it touches the machine, at
    // start and at every live update: `ownInterface` is the tunnel's own.
    static std::optional<Error> checkLocal(const WireGuardConfig &cfg, const QString &ownInterface);
    // What one `ip <family> route show table <table>` run tells of a
    // numbered table: nothing when it holds no route but `ownInterface`'s,
    // else why the tunnel may not use it. A run that failed or ran out of
    // time tells nothing, so the table counts as in use.
    static std::optional<Error> tableShowRefusal(const QString &family, const QString &table, const ExecResult &r,
                                                 const QString &ownInterface);

Q_SIGNALS:
    // No tool run that changes the machine is under way any more.
    void changesSettled();

private:
    // What a live update has changed so far, so that a failure can put the
    // previous configuration back.
    struct UpdateProgress {
        bool peersSet = false;
        QStringList addressesAdded;
        bool mtuChanged = false;
        QList<RouteEntry> added;
        QList<std::pair<RouteEntry, RouteEntry>> replaced;
        bool dnsChanged = false;
        // What it took away; only a give-up puts that back.
        QList<RouteEntry> removed;
        QStringList addressesRemoved;
    };

    QCoro::Task<void> bringUp();
    QCoro::Task<void> tearDown(std::optional<Error> error);
    QCoro::Task<void> killTeardown();
    QCoro::Task<std::optional<Error>> createInterface();
    QCoro::Task<std::optional<Error>> applyRoutes(const WireGuardConfig &cfg);
    QCoro::Task<std::optional<Error>> checkTableFree(const QString &table);
    QCoro::Task<std::optional<Error>> prepareDefaultTable(const WireGuardConfig &cfg);
    QCoro::Task<void> removeOwned(QList<QStringList> undo);
    QCoro::Task<std::optional<Error>> replaceOwned(QList<std::pair<RouteEntry, RouteEntry>> moves,
                                                   QList<std::pair<RouteEntry, RouteEntry>> &moved);
    // How a list of `ip` changes went: per change (its index), the error of
    // one that failed; changes that did not run; those of a run that ended
    // early and did not say, with what went wrong with it.
    struct IpOutcome {
        QHash<qsizetype, QString> failed;
        QSet<qsizetype> notRun;
        QSet<qsizetype> unknown;
        std::optional<QString> broken;
    };
    QCoro::Task<IpOutcome> runChanges(QList<QStringList> changes);
    QCoro::Task<std::optional<Error>> ipCommand(const QStringList &args, bool tolerateExists = false);
    // `exec` for a tool run that may add to the machine: a teardown waits
    // for those under way, so that nothing they add comes after it.
    QCoro::Task<ExecResult> change(const QString &program, const QStringList &args, const QByteArray &input = {});
    void changeDone();
    QCoro::Task<void> awaitChanges();
    // `wg` with `args`; keys only ever in `input`.
    QCoro::Task<std::optional<Error>> wgCommand(const QStringList &args, const QByteArray &input = {});
    QCoro::Task<std::optional<Error>> addOwned(QList<RouteEntry> batch);
    // Whether `add` puts a route into the automatic table.
    bool inOwnTable(const QStringList &add) const;
    Error foreignRouteError() const;
    // An error when the automatic table holds a route not through the
    // tunnel's interface, or cannot be read.
    std::optional<Error> checkOwnTable() const;
    QCoro::Task<void> handleCounters(ReplyHandler reply, bool text);
    QCoro::Task<void> handleUpdate(QByteArray text, ReplyHandler reply, ChangeCheck check, GivenUp givenUp);
    // Whether the daemon gave up the live update under way.
    bool abandoned() const { return m_givenUp && m_givenUp(); }
    // Tests: a slow live update, held after each route batch.
    QCoro::Task<void> holdRouteBatch();
    QCoro::Task<std::optional<Error>> resolveEndpoints(WireGuardConfig &cfg);
    QCoro::Task<WireGuardConfig> runningPeers(const WireGuardConfig &cfg);
    QCoro::Task<std::optional<Error>> applyUpdate(const WireGuardConfig &previous, const WireGuardConfig &next,
                                                  const WireGuardConfig &nextForWg, UpdateProgress &done);
    QCoro::Task<std::optional<Error>> setPeers(const WireGuardConfig &from, const WireGuardConfig &to,
                                               const WireGuardConfig &toForWg);
    QCoro::Task<std::optional<Error>> restoreUpdate(const WireGuardConfig &previous, const WireGuardConfig &previousForWg,
                                                    const WireGuardConfig &next, quint32 tableBefore,
                                                    const UpdateProgress &done);
    QCoro::Task<std::optional<Error>> removePeers(const QStringList &keys);
    QCoro::Task<void> watchKernelLink(unsigned index);
    QByteArray setconfText(const WireGuardConfig &cfg) const;
    void syncTeardown();
    void endHelper();
    void removeHelperSocket();
    void recordChanges() const;
    QString journalKey() const { return QStringLiteral("wg-") + m_if; }
    bool aborted() const { return m_stopping || isFinished(); }

    DaemonOptions m_options;
    SessionParams m_params;
    QString m_if;
    WireGuardConfig m_config;
    QProcess *m_helper = nullptr;
    bool m_kernel = false;
    bool m_linkCreated = false;
    bool m_stopping = false;
    bool m_killed = false;
    bool m_up = false;
    bool m_updating = false;
    bool m_movingRules = false;
    QCoro::Task<void> moveRulesTo(quint32 to, std::function<void(RuleMove)> done);
    quint32 rulePriority() const { return m_params.rulePriority ? m_params.rulePriority() : 0; }
    GivenUp m_givenUp; // of the live update under way
    bool m_dnsApplied = false;
    int m_changesInFlight = 0;
    QUuid m_epoch;
    quint64 m_lastRx = 0;
    quint64 m_lastTx = 0;
    QHash<QString, std::pair<quint64, quint64>> m_lastPeer;
    QList<QStringList> m_undo;   // `ip` arguments that take back what this session added
    quint32 m_defaultTable = 0;  // the routing table of the default routes; 0 = none yet
};

} // namespace tovi::tunneld
