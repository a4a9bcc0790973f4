// openvpn's management channel, as the provider reads it: arbitrary bytes in
// arbitrary chunks must not crash the line splitter, the parser or the
// session model, every command the model writes must be exactly one line,
// and what it reports must stay within the texts the app knows.
#include "openvpn/OpenVPNManagement.h"
#include "openvpn/OpenVPNSessionModel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tovi::openvpn;

namespace {

void checkCommands(const QList<QByteArray> &commands) {
    for (const QByteArray &c : commands) {
        if (c.isEmpty() || !c.endsWith('\n') || c.count('\n') != 1 || c.contains('\r') || c.contains('\0'))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // The first byte picks the credentials and the chunk size, the rest is the stream.
    const uint8_t selector = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    Credentials creds;
    if (selector & 1)
        creds.username = QStringLiteral("user");
    if (selector & 2)
        creds.password = QStringLiteral("pa\"ss\\word");
    if (selector & 4)
        creds.pin = QStringLiteral("1234");
    if (selector & 8)
        creds.otp = QStringLiteral("987654");
    const qsizetype chunk = 1 + (selector >> 4) * 7;

    ManagementLineBuffer lines(512);
    SessionModel model(creds);
    checkCommands(model.onManagementReady().commands);
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        for (const QByteArray &line : lines.append(stream.mid(at, chunk))) {
            if (line.size() > 512)
                std::abort();
            const ManagementMessage m = ManagementMessage::parse(line);
            if (m.dynamicChallenge)
                (void)answerCredentialRequest(creds, m, m.dynamicChallenge).commands();
            checkCommands(model.onMessage(m).commands);
            if (!progress::all().contains(model.progressText()) || model.statusWord().isEmpty())
                std::abort();
            if (model.countersReply().size() != 32 || lines.pending() > 512)
                std::abort();
        }
    }
    model.onProcessExited(int(selector), selector & 1, {});
    if (!progress::all().contains(model.progressText()))
        std::abort();
    return 0;
}
