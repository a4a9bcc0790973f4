#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace tovi::openvpn {

// One line of openvpn's management interface, parsed. Real-time messages
// start with ">"; everything else is the reply to a command we sent.
struct ManagementMessage {
    enum class Type {
        State,              // >STATE:time,NAME,description,local ip,remote ip,port,local addr,local port,local ipv6
        ByteCount,          // >BYTECOUNT:in,out
        PasswordNeeded,     // >PASSWORD:Need 'Auth' username/password [SC:flags,text]
        PasswordFailed,     // >PASSWORD:Verification Failed: 'Auth' ['CRV1:…']
        AuthToken,          // >PASSWORD:Auth-Token:… (a session token; never logged)
        NeedOk,             // >NEED-OK:Need 'name' confirmation MSG:text
        NeedStr,            // >NEED-STR:Need 'name' input MSG:text
        Fatal,              // >FATAL:text
        Hold,               // >HOLD:Waiting for hold release:n
        Info,               // >INFO:text
        InfoMsg,            // >INFOMSG:text
        Log,                // >LOG:time,flags,text
        OtherRealtime,      // any other ">" message
        Success,            // SUCCESS: text
        Error,              // ERROR: text
        Response,           // any other command output line
    };

    // A challenge the server sent back in a failed authentication
    // ("CRV1:flags:state_id:username_base64:challenge text").
    struct DynamicChallenge {
        QString flags;
        QString stateId;
        QString username;  // decoded
        QString text;
        bool echo = false;
        bool responseRequired = false;
    };

    // The static challenge announced with a credential request (SC:flags,text).
    struct StaticChallenge {
        bool echo = false;
        QString text;
    };

    Type type = Type::Response;
    QString text;      // the payload after the prefix, as sent

    // State
    qint64 time = 0;
    QString stateName; // CONNECTING, WAIT, AUTH, GET_CONFIG, ASSIGN_IP, ADD_ROUTES, CONNECTED, RECONNECTING, EXITING, RESOLVE, TCP_CONNECT, AUTH_PENDING
    QString detail;    // state description (reason of RECONNECTING/EXITING)
    QString localIp;
    QString remoteIp;
    QString localIp6;

    // ByteCount
    quint64 bytesIn = 0;
    quint64 bytesOut = 0;

    // PasswordNeeded / PasswordFailed / NeedOk / NeedStr: the quoted name ("Auth", "Private Key", …)
    QString requestType;
    bool wantsUsername = false;   // PasswordNeeded: "username/password" rather than "password"
    std::optional<StaticChallenge> staticChallenge;
    std::optional<DynamicChallenge> dynamicChallenge;

    static ManagementMessage parse(const QByteArray &line);
};

// Parses "CRV1:flags:state_id:username_base64:text". The state id may not
// hold a colon, the text may.
std::optional<ManagementMessage::DynamicChallenge> parseDynamicChallenge(const QString &text);

// Splits the management stream into lines ("\r\n" or "\n"). A line that
// grows beyond `maxLine` bytes is dropped up to its end, so a confused peer
// cannot make the buffer grow without bound.
class ManagementLineBuffer {
public:
    explicit ManagementLineBuffer(qsizetype maxLine = 64 * 1024) : m_maxLine(maxLine) {}
    QList<QByteArray> append(const QByteArray &bytes);
    qsizetype pending() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    qsizetype m_maxLine;
    bool m_discarding = false;
};

// One argument of a management command, quoted the way openvpn's command
// parser reads it back. Nothing when the value cannot be passed safely (a
// line break or NUL would end or split the command; openvpn keeps at most
// 255 bytes per argument).
std::optional<QByteArray> quoteManagementArg(const QString &value);

} // namespace tovi::openvpn
