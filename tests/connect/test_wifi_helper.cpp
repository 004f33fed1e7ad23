// The Wi-Fi join worker on its own thread, over the program's own stand-ins networksetup and
// system_profiler (first on PATH) and the simulator's folder describing the networks in range
// (VEL_WIFI_SIM_DIR). Nothing here touches the machine's own network.
#include "connect/WifiHelper.h"
#include "tests/support/EventWait.h"
#include "tests/support/MessageLog.h"
#include "tests/support/SignalLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace
{


const char kDescription[] = R"({
  "device": "en0",
  "networks": [
    {"ssid": "Home Net", "password": "h0me pass", "router": "127.0.0.1"},
    {"ssid": "LV-730QF-A1B2C3", "password": "50918276", "router": "127.0.0.41"},
    {"ssid": "Cafe"},
    {"ssid": "lv-730qf-lower"},
    {"ssid": "LV-850MK-0A1B2C", "password": "50918276"}
  ],
  "joined": "Home Net"
})";

class WifiHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        describe(kDescription);
        qputenv("VEL_WIFI_SIM_DIR", QFile::encodeName(m_dir.path()));

        m_helper = new WifiHelper();
        m_helper->setJoinSettleMs(0);
        m_helper->moveToThread(&m_thread);
        m_events.record(m_helper, &WifiHelper::ScanStarted, "started");
        m_events.record(m_helper, &WifiHelper::DeviceDiscovered,
                        [](const QString& name, const QString& address) {
                            return "found " + name + (address.isEmpty() ? "" : " " + address);
                        });
        m_events.record(m_helper, &WifiHelper::ScanFinshed, "finished");
        m_events.record(m_helper, &WifiHelper::Connected,
                        [](const QString& ssid, const QString& ip, const QString& gateway) {
                            return "connected " + ssid + " " + ip + " " + gateway;
                        });
        m_events.record(m_helper, &WifiHelper::ConnectFailed,
                        [](const QString& ssid) { return "failed " + ssid; });
        m_thread.start();
    }
    void TearDown() override
    {
        m_thread.quit();
        m_thread.wait();
        delete m_helper;
        qunsetenv("VEL_WIFI_SIM_DIR");
    }

    void describe(const QByteArray& text)
    {
        QFile file(m_dir.filePath("wifi.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    bool waitFor(int events)
    {
        return veltest::waitUntil([&] { return m_events.size() >= events; }, 30000);
    }

    QString log()
    {
        return m_log.text();
    }

    QTemporaryDir m_dir;
    QThread m_thread;
    WifiHelper* m_helper = nullptr;
    veltest::SignalLog m_events; // as the window's thread gets them
    veltest::MessageLog m_log;
};

TEST_F(WifiHelperTest, ScanListsThePrintersAccessPointsAndTheNetworkJoined)
{
    // The second request comes while the first scan runs: it is dropped.
    emit m_helper->Scan();
    emit m_helper->Scan();
    ASSERT_TRUE(waitFor(4));
    EXPECT_EQ(m_events.events(),
              QStringList({"started", "found LV-730QF-A1B2C3", "found LV-850MK-0A1B2C", "finished"}));
    EXPECT_EQ(m_helper->CurrentWifi(), "Home Net");
    EXPECT_TRUE(log().contains("Scan wifi finished."));

    // Without a printer nearby only the start and the end come; the network joined is new.
    describe(R"({"networks": [{"ssid": "Cafe"}, {"ssid": "Home Net"}], "joined": "Cafe"})");
    m_events.clear();
    emit m_helper->Scan();
    ASSERT_TRUE(waitFor(2));
    veltest::serveFor(200); // nothing more comes
    EXPECT_EQ(m_events.events(), QStringList({"started", "finished"}));
    EXPECT_EQ(m_helper->CurrentWifi(), "Cafe");
}

TEST_F(WifiHelperTest, JoinReportsTheAddressAndTheRouter)
{
    emit m_helper->ConnectTo("LV-730QF-A1B2C3", "50918276");
    emit m_helper->ConnectTo("Home Net", "h0me pass");
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(m_events.events(), QStringList({"connected LV-730QF-A1B2C3 127.0.0.1 127.0.0.41",
                                              "connected Home Net 127.0.0.1 127.0.0.1"}));
    EXPECT_TRUE(log().contains("Wifi connect to \"LV-730QF-A1B2C3\""));
    EXPECT_FALSE(log().contains("50918276"));
    EXPECT_FALSE(log().contains("h0me"));
}

TEST_F(WifiHelperTest, AJoinThatDidNotWorkIsReported)
{
    const struct
    {
        const char* name;
        QString ssid, password;
    } cases[] = {
        {"wrong_password", "LV-730QF-A1B2C3", "00000000"},
        // The computer stays on its network, whose name differs only in letter case.
        {"other_letter_case", "home net", "h0me pass"},
        {"no_router", "LV-850MK-0A1B2C", "50918276"},
        {"unknown_network", "Elsewhere", "x"},
    };
    for (const auto& c : cases) {
        describe(kDescription);
        m_events.clear();
        emit m_helper->ConnectTo(c.ssid, c.password);
        ASSERT_TRUE(waitFor(1)) << c.name;
        EXPECT_EQ(m_events.events(), QStringList({"failed " + c.ssid})) << c.name;
    }
    EXPECT_TRUE(log().contains("Wifi connect fail!"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The program's stand-ins come first, as when it runs from the build tree.
    qputenv("PATH", QByteArray(MACOS_TOOLS_DIR) + ":" + qgetenv("PATH"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
