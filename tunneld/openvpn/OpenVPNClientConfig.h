#pragma once

#include "openvpn/OpenVPNSessionModel.h"
#include "platform/tunnel/OpenVPNDirectives.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovi::openvpn {

// What the daemon hands openvpn: the profile's directives after the policy
// check, without the ones the daemon decides itself, plus the daemon's own
// (device, management channel, credential queries, crypto policy). The text
// is rendered from the parsed directives, never copied from the profile, so
// openvpn reads exactly what the policy let through.
struct ClientConfigInput {
    QString ovpn;
    QString ifname;           // the device openvpn creates
    QString managementSocket; // our listening socket; openvpn connects to it
    bool allowLegacyCrypto = false;
};

struct ClientConfig {
    QString text;
    std::optional<Failure> failure;
    QList<OpenVPNDirective> directives; // the profile's, after the policy check
    QStringList dnsServers;             // from dhcp-option/dns lines of the profile itself
    QStringList dnsSearch;
};

ClientConfig buildClientConfig(const ClientConfigInput &in);

// Directives of the profile that the daemon replaces with its own.
const QStringList &daemonOwnedDirectives();

// True for cipher names of the legacy set (Blowfish, DES, CAST5, RC2, RC4, SEED, IDEA).
bool isLegacyCipher(const QString &name);

// The options of every "PUSH_REPLY" in an openvpn log line, or nothing.
QStringList pushedOptionsFromLog(const QString &logText);

struct DnsSettings {
    QStringList servers;
    QStringList search;
    bool isEmpty() const { return servers.isEmpty() && search.isEmpty(); }
};
// DNS servers and search domains from "dhcp-option DNS|DNS6|DOMAIN|DOMAIN-SEARCH …"
// and "dns server N address …" / "dns search-domain …" options (pushed or
// configured). Values that are not addresses or domain names are skipped.
DnsSettings dnsFromOptions(const QStringList &options);
DnsSettings dnsFromDirectives(const QList<OpenVPNDirective> &directives);

// The pushed options that the profile's pull-filter lines let through (the
// first filter whose text starts the option decides, as in openvpn).
QStringList acceptedPushes(const QStringList &pushed, const QList<OpenVPNDirective> &directives);
// route-nopull also turns away pushed DNS options.
bool refusesPushedDns(const QList<OpenVPNDirective> &directives);
// Destinations of `ip -o route show dev X` output ("default", "0.0.0.0/1", …).
QStringList routeDestinations(const QByteArray &ipOutput);

// allowCertExpired: openvpn 2.6 has no way to accept a CA whose validity has
// ended, and patching dates would mean trusting a certificate we did not
// verify. So the inline CA and extra certificates are checked before the
// start: out of date ones refuse the start with a clear error when the
// profile allows expired certificates (it cannot be honoured), and are left
// to openvpn's own refusal otherwise. The client's own certificate is
// judged by the server, so it is not checked here.
std::optional<Failure> checkCertificateDates(const QList<OpenVPNDirective> &directives, bool allowCertExpired,
                                             const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace tovi::openvpn
