#include "import/ProfileImporter.h"

#include "storage/AppLogger.h"
#include "platform/tunnel/OpenVPNDirectives.h"
#include "platform/tunnel/WireGuardConfig.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>

namespace tovi {

namespace {

QString tr(const char *text) {
    return QCoreApplication::translate("ProfileImporter", text);
}

// A directive line that names a file (not an inline block, not a prompt,
// not an "[inline]" marker), as openvpn itself would read the line.
struct FileLine {
    QString directive; // the file's directive; "http-proxy-user-pass" for a proxy's credentials file
    QStringList args;  // args.first() is the path
    qsizetype index = 0; // 0-based line
    bool inOwnLine = true; // false: the path is an argument of another directive's line (http-proxy)
};

// An inline block and the lines it spans, tag lines included.
struct BlockSpan {
    QString tag;
    qsizetype first = 0;
    qsizetype last = 0;
};

struct Scan {
    bool ok = false;
    QList<FileLine> files;
    QList<BlockSpan> blocks;
};

bool namesFile(const OpenVPNDirective &d) {
    if (d.isInline || d.args.isEmpty() || !OpenVPNDirectives::fileDirectives().contains(d.name))
        return false;
    if (d.name == QLatin1String("dh") && d.args == QStringList{QStringLiteral("none")})
        return false;
    const QString &arg = d.args.first();
    return !arg.startsWith(u'[') && !arg.startsWith(u'<');
}

// The file lines of one level (the file or one <connection> block). openvpn
// keeps the last definition of a directive, so a file line that a later
// block of the same directive overrides names nothing that is needed; inline
// proxy credentials replace a proxy's credentials file wherever they stand.
void collectFiles(const QList<OpenVPNDirective> &level, QList<FileLine> &out) {
    QHash<QString, int> lastBlockLine;
    for (const OpenVPNDirective &d : level)
        if (d.isInline)
            lastBlockLine.insert(d.name, d.line);
    for (const OpenVPNDirective &d : level) {
        if (namesFile(d) && lastBlockLine.value(d.name) <= d.line)
            out.append({d.name, d.args, d.line - 1, true});
        else if (OpenVPNDirectives::namesProxyCredentialsFile(d) && !lastBlockLine.contains(QStringLiteral("http-proxy-user-pass")))
            out.append({QStringLiteral("http-proxy-user-pass"), d.args.mid(2), d.line - 1, false});
    }
}

Scan scan(const OpenVPNDirectives::Result &r) {
    Scan out;
    if (!r.ok())
        return out;
    out.ok = true;
    for (const OpenVPNDirective &d : r.directives) {
        if (d.isInline) {
            const qsizetype first = d.line - 1;
            out.blocks.append({d.name, first, first + d.inlineText().count(u'\n') + 1});
            if (d.name == QLatin1String("connection"))
                collectFiles(d.children, out.files);
        }
    }
    collectFiles(r.directives, out.files);
    std::sort(out.files.begin(), out.files.end(), [](const FileLine &a, const FileLine &b) { return a.index < b.index; });
    return out;
}

Scan scan(const QString &text) {
    return scan(OpenVPNDirectives::parse(text));
}

QList<CertReference> referencesOf(const Scan &s) {
    QList<CertReference> refs;
    for (const FileLine &f : s.files)
        refs.append({f.directive, f.args.first()});
    return refs;
}

// Removes every inline block with this tag, except the one starting at
// `keep`; returns how many lines before `keep` went.
qsizetype removeBlocks(QStringList &lines, const QString &tag, qsizetype keep) {
    const Scan s = scan(lines.join(u'\n'));
    qsizetype removedBefore = 0;
    for (auto it = s.blocks.crbegin(); it != s.blocks.crend(); ++it) {
        if (it->tag != tag || it->first == keep)
            continue;
        const qsizetype last = std::min(it->last, lines.size() - 1);
        lines.remove(it->first, last - it->first + 1);
        if (it->first < keep)
            removedBefore += last - it->first + 1;
    }
    return removedBefore;
}

struct PemBlock {
    QString label;
};

// The PEM blocks of a text, or a reason why it is not PEM. Text outside the
// blocks (attribute lines some tools write) is allowed.
std::optional<QList<PemBlock>> pemBlocks(const QString &text, QString *problem) {
    static const QRegularExpression begin(QStringLiteral("^-----BEGIN ([A-Za-z0-9 .#_-]+)-----$"));
    static const QRegularExpression body(QStringLiteral("^[A-Za-z0-9+/=]*$"));
    QList<PemBlock> blocks;
    std::optional<QString> open;
    for (const QString &raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (!open) {
            const auto m = begin.match(line);
            if (m.hasMatch())
                open = m.captured(1);
            else if (line.startsWith(QLatin1String("-----END ")))
                return *problem = tr("unexpected end marker"), std::nullopt;
            continue;
        }
        if (line == QStringLiteral("-----END ") + *open + QStringLiteral("-----")) {
            blocks.append({*open});
            open.reset();
        } else if (!body.match(line).hasMatch() && !line.contains(u':')) {
            return *problem = tr("damaged PEM block"), std::nullopt;
        }
    }
    if (open)
        return *problem = tr("unterminated PEM block"), std::nullopt;
    if (blocks.isEmpty())
        return *problem = tr("no PEM block found"), std::nullopt;
    return blocks;
}

bool isCertificateLabel(const QString &l) {
    return l == QLatin1String("CERTIFICATE") || l == QLatin1String("TRUSTED CERTIFICATE")
        || l == QLatin1String("X509 CERTIFICATE");
}

} // namespace

QStringList ProfileImporter::rawDataDirectives() {
    return {QStringLiteral("pkcs12")};
}

QList<CertReference> ProfileImporter::externalReferences(const QString &text) {
    // A file line counts even when the configuration also carries a block of
    // the same tag, and every file-taking directive counts: the stored
    // profile must never point at a local file.
    return referencesOf(scan(text));
}

namespace {

// What openvpn's own option check would refuse at start for want of a CA or
// a client identity. A file line counts: the picker supplies the file.
QStringList missingCredentials(const QList<OpenVPNDirective> &directives) {
    QSet<QString> present;
    for (const OpenVPNDirective &d : directives)
        present.insert(d.name);
    auto has = [&](const char *n) { return present.contains(QLatin1String(n)); };
    // A static-key point-to-point tunnel has neither.
    if (has("secret") && !has("client") && !has("tls-client"))
        return {};
    QStringList missing;
    if (!has("ca") && !has("pkcs12") && !has("peer-fingerprint"))
        missing << tr("Missing CA certificate (ca)");
    if (!has("pkcs12")) {
        if (has("cert") && !has("key"))
            missing << tr("Missing client key (key)");
        else if (has("key") && !has("cert"))
            missing << tr("Missing client certificate (cert)");
        else if (!has("cert") && !has("key") && !has("auth-user-pass"))
            missing << tr("Missing client certificate and key (cert, key) or user login (auth-user-pass)");
    }
    return missing;
}

} // namespace

ProfileImporter::ConfigReview ProfileImporter::reviewConfig(const QString &text, VPNProtocol protocol) {
    ConfigReview out;
    if (protocol == VPNProtocol::wireGuard) {
        const WireGuardConfig::Result r = WireGuardConfig::parse(text);
        if (r.ok())
            return out;
        // parse() stops at the first problem; every hook line is named so
        // one edit fixes the file.
        const QList<WireGuardConfigError> hooks = WireGuardConfig::forbiddenLines(text);
        for (const WireGuardConfigError &e : hooks)
            out.problems << e.message;
        if (!WireGuardConfig::forbiddenKeys().contains(r.error.key))
            out.problems << r.error.message;
        return out;
    }
    // One parse serves the policy, the references and the credentials check.
    const OpenVPNDirectives::Result parsed = OpenVPNDirectives::parse(text);
    const OpenVPNDirectives::Review r = OpenVPNDirectives::review(parsed, false);
    const Scan files = scan(parsed);
    out.references = referencesOf(files);
    // A file path of a file-taking directive is what the picker asks for;
    // it is reported as a reference, not as a problem.
    QSet<int> referenceLines;
    for (const FileLine &f : files.files)
        referenceLines.insert(int(f.index + 1));
    for (const OpenVPNDirectiveError &e : r.errors)
        if (e.kind != OpenVPNDirectiveError::Kind::FilePath || !referenceLines.contains(e.line))
            out.problems << e.message;
    for (const OpenVPNDroppedDirective &d : r.dropped)
        out.dropped << QStringLiteral("%1 (line %2): %3").arg(d.directive).arg(d.line).arg(d.reason);
    if (parsed.ok())
        out.problems << missingCredentials(parsed.directives);
    return out;
}

std::optional<QString> ProfileImporter::daemonPolicyViolation(const QString &text, VPNProtocol protocol) {
    const ConfigReview r = reviewConfig(text, protocol);
    if (r.problems.isEmpty())
        return std::nullopt;
    return r.problems.join(u'\n');
}

std::optional<QString> ProfileImporter::pickedContentProblem(const QString &directive, const QString &content) {
    const QString text = content.trimmed();
    if (text.isEmpty())
        return tr("the file is empty");
    // "</" would close the inline block early and let the rest of the file
    // act as directives.
    if (text.contains(QLatin1String("</")))
        return tr("the file contains \"</\"");
    if (text.contains(QChar(0)))
        return tr("the file contains binary data");
    if (directive == QLatin1String("auth-user-pass") || directive == QLatin1String("http-proxy-user-pass")) {
        const QStringList lines = text.split(u'\n');
        if (lines.size() > 2)
            return tr("expected a user name line and a password line");
        for (const QString &l : lines)
            if (l.trimmed().startsWith(u'<'))
                return tr("expected a user name line and a password line");
        return std::nullopt;
    }
    QString problem;
    const auto blocks = pemBlocks(text, &problem);
    if (!blocks)
        return problem;
    auto all = [&](auto pred) {
        for (const PemBlock &b : *blocks)
            if (!pred(b.label))
                return false;
        return true;
    };
    if (directive == QLatin1String("ca") || directive == QLatin1String("cert") || directive == QLatin1String("extra-certs")) {
        if (!all(isCertificateLabel))
            return tr("expected only certificates");
    } else if (directive == QLatin1String("key")) {
        bool hasKey = false;
        for (const PemBlock &b : *blocks) {
            if (b.label.endsWith(QLatin1String("PRIVATE KEY")))
                hasKey = true;
            else if (b.label != QLatin1String("EC PARAMETERS"))
                return tr("expected a private key");
        }
        if (!hasKey)
            return tr("expected a private key");
    } else if (directive == QLatin1String("tls-auth") || directive == QLatin1String("tls-crypt")
               || directive == QLatin1String("secret")) {
        if (!all([](const QString &l) { return l == QLatin1String("OpenVPN Static key V1"); }))
            return tr("expected an OpenVPN static key");
    } else if (directive == QLatin1String("tls-crypt-v2")) {
        if (!all([](const QString &l) { return l == QLatin1String("OpenVPN tls-crypt-v2 client key"); }))
            return tr("expected an OpenVPN tls-crypt-v2 client key");
    } else if (directive == QLatin1String("dh")) {
        if (!all([](const QString &l) { return l.endsWith(QLatin1String("DH PARAMETERS")); }))
            return tr("expected DH parameters");
    } else if (directive == QLatin1String("crl-verify")) {
        if (!all([](const QString &l) { return l == QLatin1String("X509 CRL"); }))
            return tr("expected a certificate revocation list");
    }
    return std::nullopt;
}

QString ProfileImporter::inlineSelectedFiles(const QList<CertSelection> &selections, const QString &config) {
    QStringList lines = config.split(u'\n');
    for (const CertSelection &sel : selections) {
        if (!OpenVPNDirectives::fileDirectives().contains(sel.directive) || rawDataDirectives().contains(sel.directive))
            continue;
        if (const auto problem = pickedContentProblem(sel.directive, sel.content)) {
            AppLogger::error(QStringLiteral("[Importer] Refused selected file for %1: %2").arg(sel.directive, *problem));
            continue;
        }
        const Scan s = scan(lines.join(u'\n'));
        const FileLine *target = nullptr;
        for (const FileLine &f : s.files) {
            if (f.directive == sel.directive) {
                target = &f;
                break;
            }
        }
        if (!target)
            continue;
        const QString &tag = sel.directive;
        QStringList block;
        if ((tag == QLatin1String("tls-auth") || tag == QLatin1String("secret")) && target->args.size() >= 2)
            block << QStringLiteral("key-direction ") + target->args.at(1);
        // Kept one element per line: the line indices of later scans refer to these.
        block << u'<' + tag + u'>' << sel.content.trimmed().split(u'\n') << QStringLiteral("</") + tag + u'>';
        // One block per tag: openvpn would use only the last one, so an
        // earlier block or an earlier pick of the same directive gives way.
        qsizetype index = target->index;
        index -= removeBlocks(lines, tag, index);
        if (target->inOwnLine)
            lines.removeAt(index);
        else
            ++index; // the proxy line stays; its credentials follow it
        for (qsizetype k = 0; k < block.size(); ++k)
            lines.insert(index + k, block.at(k));
        AppLogger::info(QStringLiteral("[Importer] Inlined user-selected file: ") + sel.directive);
    }
    return lines.join(u'\n');
}

QString ProfileImporter::inlinePKCS12PEM(const QString &config, const PKCS12PEM &pem) {
    QStringList lines = config.split(u'\n');
    Scan s = scan(config);
    for (const FileLine &f : s.files) {
        if (f.directive == QLatin1String("pkcs12")) {
            lines.removeAt(f.index);
            break;
        }
    }
    s = scan(lines.join(u'\n'));
    auto blockContent = [&](const QString &tag) -> std::optional<QString> {
        for (const BlockSpan &b : s.blocks)
            if (b.tag == tag)
                return lines.mid(b.first + 1, b.last - b.first - 1).join(u'\n');
        return std::nullopt;
    };
    bool configHasCA = blockContent(QStringLiteral("ca")).has_value();
    for (const FileLine &f : s.files)
        if (f.directive == QLatin1String("ca"))
            configHasCA = true;
    auto append = [&](const QString &tag, const QString &content) {
        removeBlocks(lines, tag, -1);
        lines << u'<' + tag + u'>' << content.split(u'\n') << QStringLiteral("</") + tag + u'>';
    };
    if (!pem.ca.isEmpty()) {
        if (configHasCA) {
            // With a CA of its own, openvpn sends the bundle's CA
            // certificates as chain certificates instead of trusting them.
            const auto extra = blockContent(QStringLiteral("extra-certs"));
            append(QStringLiteral("extra-certs"), extra ? extra->trimmed() + u'\n' + pem.ca : pem.ca);
        } else {
            append(QStringLiteral("ca"), pem.ca);
        }
    }
    append(QStringLiteral("cert"), pem.cert);
    append(QStringLiteral("key"), pem.key);
    AppLogger::info(QStringLiteral("[Importer] Inlined PKCS12 PEM into configuration"));
    return lines.join(u'\n');
}

ProfileImportResult ProfileImporter::completeWithPickedFiles(const VPNProfile &pending,
                                                             const QList<CertSelection> &selections,
                                                             const std::optional<QByteArray> &p12Data,
                                                             const QString &password) {
    QList<CertSelection> textSelections;
    bool pkcs12Picked = false;
    for (const CertSelection &sel : selections) {
        if (rawDataDirectives().contains(sel.directive)) {
            pkcs12Picked = true;
            continue;
        }
        if (const auto problem = pickedContentProblem(sel.directive, sel.content))
            return ProfileImportResult::failure(
                ProfileImportError(ProfileImportError::Kind::invalidPickedFile, sel.directive + QStringLiteral(": ") + *problem));
        textSelections << sel;
    }
    QString config = pending.rawConfig;
    if (p12Data && pkcs12Picked) {
        if (p12Data->size() > maxBundleBytes)
            return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::fileTooLarge, QStringLiteral("pkcs12")));
        const auto pem = convertPKCS12(*p12Data, password);
        if (!pem)
            return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::pkcs12ConversionFailed));
        config = inlinePKCS12PEM(config, *pem);
    }
    config = inlineSelectedFiles(textSelections, config);
    if (auto violation = daemonPolicyViolation(config, VPNProtocol::openVPN))
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(*violation));
    const QList<CertReference> left = externalReferences(config);
    if (!left.isEmpty()) {
        QStringList names;
        for (const CertReference &r : left)
            if (!names.contains(r.directive))
                names << r.directive;
        return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::certificatesMissing, names.join(QStringLiteral(", "))));
    }
    VPNProfile done = pending;
    done.rawConfig = config;
    return ProfileImportResult::success(std::move(done));
}

} // namespace tovi
