#include "platform/InstanceChannel.h"
#include "support/ToviTest.h"

#include <QLocalSocket>
#include <QThread>
#include <QtConcurrent>

using namespace tovi;
using tovi::test::ToviTest;

class InstanceChannelTest : public ToviTest {
protected:
    QString sockPath() const { return tempPath() + "/run/tovi/instance.sock"; }

    // The sender blocks, so it runs on a worker while this thread serves.
    template <class F>
    bool sendFromWorker(F f) {
        QFuture<bool> fut = QtConcurrent::run(f);
        while (!fut.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return fut.result();
    }
};

TEST_F(InstanceChannelTest, SecondInvocationHandsRequestsToTheRunningOne) {
    LocalInstanceChannel primary(sockPath());
    ASSERT_TRUE(primary.listen());
    QStringList got;
    QObject::connect(&primary, &InstanceChannel::openURLReceived, [&](const QString &u) { got << u; });
    QObject::connect(&primary, &InstanceChannel::reopenReceived, [&] { got << "reopen"; });
    QObject::connect(&primary, &InstanceChannel::updateQuitReceived,
                     [&](quint32 c, quint32 i) { got << QString("uq %1 %2").arg(c).arg(i); });

    const QString path = sockPath();
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendOpenURL("tovi://connect?token=x"); }));
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendReopen(); }));
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendUpdateQuit(1, 2); }));
    EXPECT_EQ(got, (QStringList{"tovi://connect?token=x", "reopen", "uq 1 2"}));

    LocalInstanceChannel second(sockPath());
    EXPECT_FALSE(sendFromWorker([&] { return second.listen(); }));
}

TEST_F(InstanceChannelTest, StaleSocketOfACrashedInstanceIsReplaced) {
    {
        LocalInstanceChannel first(sockPath());
        ASSERT_TRUE(first.listen());
    }
    LocalInstanceChannel again(sockPath());
    EXPECT_TRUE(again.listen());
}

TEST_F(InstanceChannelTest, NoRunningInstanceMeansNotDelivered) {
    EXPECT_FALSE(LocalInstanceChannel(sockPath()).sendReopen());
}

TEST_F(InstanceChannelTest, MalformedRequestsAreRefused) {
    LocalInstanceChannel ch(sockPath());
    int signals_ = 0;
    QObject::connect(&ch, &InstanceChannel::openURLReceived, [&] { ++signals_; });
    for (const QByteArray &line : {QByteArray("garbage"), QByteArray(R"({"cmd":"open-url"})"),
                                   QByteArray(R"({"cmd":"open-url","url":5})"), QByteArray(R"({"cmd":"rm -rf"})"),
                                   QByteArray(R"({"cmd":"update-quit","class":"x","id":1})"),
                                   QByteArray(LocalInstanceChannel::maxRequestBytes + 1, 'a')})
        EXPECT_FALSE(ch.dispatch(line)) << line.left(40).constData();
    EXPECT_EQ(signals_, 0);
}
