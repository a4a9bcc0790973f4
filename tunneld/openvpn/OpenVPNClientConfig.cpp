#include "openvpn/OpenVPNClientConfig.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tovi::openvpn {

namespace {

OpenVPNDirective directive(const QString &name, const QStringList &args = {}) {
    OpenVPNDirective d;
    d.name = name;
    d.args = args;
    return d;
}

bool isDomainName(const QString &s) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*\\.?$"));
    return s.size() <= 253 && re.match(s).hasMatch();
}

// "1.2.3.4", "1.2.3.4:53", "fd00::1", "[fd00::1]:53" → the address.
std::optional<QString> dnsAddress(const QString &text) {
    QString host = text;
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        host = host.mid(1, close - 1);
    } else if (host.count(QLatin1Char(':')) == 1) {
        host = host.left(host.indexOf(QLatin1Char(':')));
    }
    QHostAddress a;
    if (!a.setAddress(host) || host.contains(QLatin1Char('%')))
        return std::nullopt;
    return a.toString();
}

void addUnique(QStringList &list, const QString &v) {
    if (!list.contains(v))
        list.append(v);
}

void collectDns(const QStringList &words, DnsSettings &out) {
    if (words.size() >= 3 && words[0] == QLatin1String("dhcp-option")) {
        const QString kind = words[1].toUpper();
        if (kind == QLatin1String("DNS") || kind == QLatin1String("DNS6")) {
            if (auto a = dnsAddress(words[2]))
                addUnique(out.servers, *a);
        } else if (kind == QLatin1String("DOMAIN") || kind == QLatin1String("DOMAIN-SEARCH")
                   || kind == QLatin1String("ADAPTER_DOMAIN_SUFFIX")) {
            for (qsizetype i = 2; i < words.size(); ++i)
                if (isDomainName(words[i]))
                    addUnique(out.search, words[i]);
        }
    } else if (words.size() >= 5 && words[0] == QLatin1String("dns") && words[1] == QLatin1String("server")
               && words[3] == QLatin1String("address")) {
        for (qsizetype i = 4; i < words.size(); ++i)
            if (auto a = dnsAddress(words[i]))
                addUnique(out.servers, *a);
    } else if (words.size() >= 3 && words[0] == QLatin1String("dns") && words[1] == QLatin1String("search-domain")) {
        for (qsizetype i = 2; i < words.size(); ++i)
            if (isDomainName(words[i]))
                addUnique(out.search, words[i]);
    }
}

QString filterCiphers(const QString &list) {
    QStringList kept;
    for (const QString &c : list.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (!isLegacyCipher(c))
            kept.append(c);
    return kept.join(QLatin1Char(':'));
}

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};

QDateTime asn1Time(const ASN1_TIME *t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec),
                     Qt::UTC);
}

} // namespace

const QStringList &daemonOwnedDirectives() {
    // verb: higher levels would log key material; auth-retry: needed for
    // dynamic challenges; dev/dev-type: the daemon names the device. (What
    // openvpn on Linux refuses, and user/group, the policy drops already.)
    static const QStringList list = {"verb", "mute", "auth-retry", "dev", "dev-type"};
    return list;
}

bool isLegacyCipher(const QString &name) {
    static const QRegularExpression re(QStringLiteral("^(BF|DES|DESX|DES-EDE|DES-EDE3|CAST5|RC2|RC4|SEED|IDEA)(-|$)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

ClientConfig buildClientConfig(const ClientConfigInput &in) {
    ClientConfig out;
    if (in.ovpn.trimmed().isEmpty()) {
        out.failure = Failure{ConfigMissing, QStringLiteral("The OpenVPN configuration is empty")};
        return out;
    }
    const OpenVPNDirectives::Result checked = OpenVPNDirectives::check(in.ovpn);
    if (!checked.ok()) {
        out.failure = Failure{ConfigParseFailed, QStringLiteral("OpenVPN configuration refused: ") + checked.error->message};
        return out;
    }
    out.directives = checked.directives;
    const DnsSettings dns = dnsFromDirectives(checked.directives);
    out.dnsServers = dns.servers;
    out.dnsSearch = dns.search;

    QString devType;
    bool tap = false;
    QList<OpenVPNDirective> result;
    for (OpenVPNDirective d : checked.directives) {
        if (d.name == QLatin1String("dev") && !d.args.isEmpty())
            tap = d.args.first().startsWith(QLatin1String("tap"));
        if (d.name == QLatin1String("dev-type") && !d.args.isEmpty())
            devType = d.args.first();
        if (daemonOwnedDirectives().contains(d.name))
            continue;
        if (!in.allowLegacyCrypto) {
            if (d.name == QLatin1String("tls-cert-profile"))
                continue;
            if ((d.name == QLatin1String("cipher") || d.name == QLatin1String("data-ciphers")
                 || d.name == QLatin1String("data-ciphers-fallback") || d.name == QLatin1String("ncp-ciphers"))
                && !d.args.isEmpty()) {
                const QString kept = filterCiphers(d.args.first());
                if (kept.isEmpty())
                    continue;
                d.args[0] = kept;
            }
        }
        result.append(d);
    }
    if (devType != QLatin1String("tun") && devType != QLatin1String("tap"))
        devType = tap ? QStringLiteral("tap") : QStringLiteral("tun");

    result.append(directive("dev", {in.ifname}));
    result.append(directive("dev-type", {devType}));
    // openvpn connects to our socket; it never listens on one of its own.
    result.append(directive("management", {in.managementSocket, "unix"}));
    result.append(directive("management-client"));
    result.append(directive("management-hold"));
    result.append(directive("management-query-passwords"));
    result.append(directive("auth-retry", {"interact"}));
    result.append(directive("verb", {"3"}));
    if (in.allowLegacyCrypto) {
        // SHA-1 signatures, 1024-bit RSA and the Blowfish/DES ciphers.
        result.append(directive("providers", {"legacy", "default"}));
        bool hasProfile = false;
        bool hasTlsCipher = false;
        for (const OpenVPNDirective &d : result) {
            hasProfile = hasProfile || d.name == QLatin1String("tls-cert-profile");
            hasTlsCipher = hasTlsCipher || d.name == QLatin1String("tls-cipher");
        }
        if (!hasProfile)
            result.append(directive("tls-cert-profile", {"legacy"}));
        if (!hasTlsCipher)
            result.append(directive("tls-cipher", {"DEFAULT:@SECLEVEL=0"}));
    } else {
        // SHA-2 signatures and RSA keys of 2048 bits or more only.
        result.append(directive("tls-cert-profile", {"preferred"}));
    }

    const OpenVPNDirectives::Rendered rendered = OpenVPNDirectives::render(result);
    if (!rendered.ok()) {
        out.failure = Failure{ConfigParseFailed, QStringLiteral("OpenVPN configuration refused: ") + rendered.error->message};
        return out;
    }
    out.text = rendered.text;
    return out;
}

QStringList pushedOptionsFromLog(const QString &logText) {
    const qsizetype at = logText.indexOf(QLatin1String("PUSH_REPLY,"));
    if (at < 0)
        return {};
    QString body = logText.mid(at + 11);
    const qsizetype end = body.lastIndexOf(QLatin1Char('\''));
    if (end >= 0)
        body = body.left(end);
    QStringList options;
    for (const QString &o : body.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString t = o.trimmed();
        if (!t.isEmpty())
            options.append(t);
    }
    return options;
}

DnsSettings dnsFromOptions(const QStringList &options) {
    DnsSettings out;
    for (const QString &o : options)
        collectDns(o.split(QLatin1Char(' '), Qt::SkipEmptyParts), out);
    return out;
}

DnsSettings dnsFromDirectives(const QList<OpenVPNDirective> &directives) {
    DnsSettings out;
    for (const OpenVPNDirective &d : directives)
        if (!d.isInline)
            collectDns(QStringList{d.name} + d.args, out);
    return out;
}

QStringList acceptedPushes(const QStringList &pushed, const QList<OpenVPNDirective> &directives) {
    QList<std::pair<QString, QString>> filters;
    for (const OpenVPNDirective &d : directives)
        if (d.name == QLatin1String("pull-filter") && d.args.size() >= 2)
            filters.append({d.args[0], d.args[1]});
    QStringList out;
    for (const QString &o : pushed) {
        bool keep = true;
        for (const auto &[action, prefix] : filters) {
            if (o.startsWith(prefix)) {
                keep = action == QLatin1String("accept");
                break;
            }
        }
        if (keep)
            out.append(o);
    }
    return out;
}

bool refusesPushedDns(const QList<OpenVPNDirective> &directives) {
    for (const OpenVPNDirective &d : directives)
        if (d.name == QLatin1String("route-nopull"))
            return true;
    return false;
}

QStringList routeDestinations(const QByteArray &ipOutput) {
    QStringList out;
    for (const QByteArray &line : ipOutput.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.isEmpty() || words.first().isEmpty())
            continue;
        // A route type may come first ("unicast 10.0.0.0/8 …").
        qsizetype i = 0;
        static const QList<QByteArray> types = {"unicast", "local", "broadcast", "anycast", "multicast", "blackhole",
                                                "unreachable", "prohibit", "throw"};
        if (types.contains(words.first()) && words.size() > 1)
            i = 1;
        out.append(QString::fromLatin1(words.at(i)));
    }
    return out;
}

std::optional<Failure> checkCertificateDates(const QList<OpenVPNDirective> &directives, bool allowCertExpired,
                                             const QDateTime &now) {
    if (!allowCertExpired)
        return std::nullopt;
    for (const OpenVPNDirective &d : directives) {
        if (!d.isInline || (d.name != QLatin1String("ca") && d.name != QLatin1String("extra-certs")))
            continue;
        const QByteArray pem = d.inlineText().toUtf8();
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
        if (!bio)
            continue;
        for (;;) {
            std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert)
                break;
            const QDateTime notBefore = asn1Time(X509_get0_notBefore(cert.get()));
            const QDateTime notAfter = asn1Time(X509_get0_notAfter(cert.get()));
            if (notAfter.isValid() && notAfter < now)
                return Failure{CertificateRefused,
                               QStringLiteral("The profile allows expired certificates, but its %1 certificate expired on %2 and "
                                              "openvpn cannot be told to accept it; the connection was not started")
                                   .arg(d.name, notAfter.toString(Qt::ISODate))};
            if (notBefore.isValid() && notBefore > now)
                return Failure{CertificateRefused,
                               QStringLiteral("The profile allows expired certificates, but its %1 certificate is not valid "
                                              "before %2 and openvpn cannot be told to accept it; the connection was not started")
                                   .arg(d.name, notBefore.toString(Qt::ISODate))};
        }
    }
    return std::nullopt;
}

} // namespace tovi::openvpn
