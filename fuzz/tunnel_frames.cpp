// The daemon's frame reader and record decoding take bytes from any local
// user: they must never crash, whatever arrives.
#include "platform/tunnel/TunnelProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tovi::tunnelproto::FrameReader reader;
    // Feed in two pieces to exercise reassembly.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    reader.append(bytes.left(bytes.size() / 2));
    QCborMap frame;
    auto drain = [&] {
        while (reader.next(frame) == tovi::tunnelproto::FrameReader::State::frame) {
            QString why;
            tovi::tunnelproto::configFromCbor(frame.value(QStringLiteral("config")).toMap(), &why);
            tovi::tunnelproto::optionsFromCbor(frame.value(QStringLiteral("options")).toMap(), &why);
            tovi::tunnelproto::errorFromCbor(frame.value(QStringLiteral("error")).toMap());
        }
    };
    drain();
    reader.append(bytes.mid(bytes.size() / 2));
    drain();
    return 0;
}
