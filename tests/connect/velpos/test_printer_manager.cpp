// The CUPS destination list: records and filters over hand-made destination arrays, then the
// same over a private scheduler with queues made by the real lpadmin and lpoptions.
#include "velpos/PrinterManager.h"
#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using velpos::PrinterInfoPtr;
using velpos::PrinterManager;

// A destination with its own option storage, for FromDests.
struct FakeDest
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
};

// Builds real cups_dest_t records whose name and option pointers point into `fakes` and
// `optionStore`, both alive until FromDests returns. All option vectors are stored before any
// data() pointer is taken, so no later push_back can move a buffer already handed out. Empty
// prefixes filter nothing, as the last PrefixFilters case shows.
std::vector<PrinterInfoPtr> fromFakes(const std::vector<FakeDest>& fakes, bool onlineOnly = false,
                                      const std::string& uri = "", const std::string& info = "",
                                      const std::string& third = "")
{
    std::vector<std::vector<cups_option_t>> optionStore;
    std::vector<cups_dest_t> dests;
    for (const auto& fake : fakes) {
        std::vector<cups_option_t> opts;
        for (const auto& [k, v] : fake.options)
            opts.push_back({const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str())});
        optionStore.push_back(std::move(opts));
    }
    for (size_t i = 0; i < fakes.size(); ++i) {
        cups_dest_t d{};
        d.name = const_cast<char*>(fakes[i].name.c_str());
        d.num_options = static_cast<int>(optionStore[i].size());
        // A destination without options gets num_options 0 and a null pointer, not a pointer into
        // an empty vector.
        d.options = optionStore[i].empty() ? nullptr : optionStore[i].data();
        dests.push_back(d);
    }
    return PrinterManager::FromDests(static_cast<int>(dests.size()), dests.data(), onlineOnly, uri,
                                     info, third);
}

// Each case gives one destination a device-uri and, when `present`, a printer-state text. The
// table shows the text read like strtol: leading blanks and a sign are accepted, trailing text is
// ignored, no digits gives 0, and overflow saturates at INT_MAX. A missing or empty value gives 5.
// Online is true exactly where the parsed state is below 3 (2, 0, -7) and false for 3, 4, 5 and
// INT_MAX.
TEST(DestinationRecords, StateAndOnlineFromPrinterState)
{
    struct Case
    {
        const char* label;
        bool present;
        const char* text;
        int state;
        bool online;
    } cases[] = {
        {"absent", false, "", 5, false},
        {"empty", true, "", 5, false},
        {"idle", true, "3", 3, false},
        {"processing", true, "4", 4, false},
        {"stopped", true, "5", 5, false},
        {"below idle", true, "2", 2, true},
        {"blanks, sign, trailing text", true, "  +2x", 2, true},
        {"no digits", true, "idle", 0, true},
        {"negative", true, "-7", -7, true},
        {"too large saturates", true, "99999999999999999999", INT_MAX, false},
    };
    for (const auto& c : cases) {
        // A fresh destination each pass, so a case's printer-state never carries into the next.
        FakeDest d{"Q", {{"device-uri", "socket://127.0.0.1:39100"}}};
        if (c.present)
            d.options.push_back({"printer-state", c.text});
        const auto list = fromFakes({d});
        ASSERT_EQ(list.size(), 1u) << c.label;
        EXPECT_EQ(list[0]->state, c.state) << c.label;
        EXPECT_EQ(list[0]->online, c.online) << c.label;
    }
}

TEST(DestinationRecords, FieldsAndOptionsCopied)
{
    const auto list = fromFakes({{"Q1",
                                  {{"printer-info", "Desk"},
                                   {"device-uri", "socket://127.0.0.1:39101"},
                                   {"printer-make-and-model", "LV-730QF TSPL"},
                                   {"ProxyPort", "1"},
                                   {"ProxyPort", "39101"}}}});
    ASSERT_EQ(list.size(), 1u);
    const auto& r = *list[0];
    EXPECT_EQ(r.name, "Q1");
    EXPECT_EQ(r.info, "Desk");
    EXPECT_EQ(r.deviceUri, "socket://127.0.0.1:39101");
    EXPECT_EQ(r.makeAndModel, "LV-730QF TSPL");
    // text3 and driver are set from nothing in these options, so they stay empty and false.
    EXPECT_TRUE(r.text3.empty());
    EXPECT_FALSE(r.driver);
    // A later option of the same name replaces the earlier one.
    EXPECT_EQ(r.options.at("ProxyPort"), "39101");
    EXPECT_EQ(r.options.size(), 4u);
}

TEST(DestinationRecords, DestinationWithoutOptions)
{
    const FakeDest bare{"Bare", {}};
    const auto all = fromFakes({bare});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->name, "Bare");
    // With no options at all the state stays 0 and the record is not online. This differs from an
    // empty printer-state text, which gives 5.
    EXPECT_TRUE(all[0]->info.empty() && all[0]->deviceUri.empty() && all[0]->makeAndModel.empty());
    EXPECT_EQ(all[0]->state, 0);
    EXPECT_FALSE(all[0]->online);
    EXPECT_TRUE(all[0]->options.empty());

    // Each filter drops the bare record: online-only because it is offline, and a non-empty URI or
    // info prefix because there is no value to match.
    EXPECT_TRUE(fromFakes({bare}, true).empty());
    EXPECT_TRUE(fromFakes({bare}, false, "socket://").empty());
    EXPECT_TRUE(fromFakes({bare}, false, "", "x").empty());
}

// Prefix matching is case-sensitive and anchored at the start, so a URI with a trailing query
// still matches. A third-field prefix drops any record whose text3 is empty.
TEST(DestinationRecords, PrefixFilters)
{
    struct Case
    {
        const char* uri;
        const char* info;
        const char* uriPrefix;
        const char* infoPrefix;
        const char* thirdPrefix;
        bool kept;
    } cases[] = {
        {"socket://127.0.0.1:39100", "LV", "socket://", "", "", true},
        {"socket://127.0.0.1:39100/?snmp=false", "LV", "socket://", "", "", true},
        {"ipp://127.0.0.1:631/ipp/print", "LV", "socket://", "", "", false},
        {"sock", "LV", "socket://", "", "", false},
        {"SOCKET://127.0.0.1:39100", "LV", "socket://", "", "", false},
        {"socket://127.0.0.1:39100", "LV-730QF_BT_1", "socket://", "LV-730QF", "", true},
        {"socket://127.0.0.1:39100", "lv-730qf", "socket://", "LV-730QF", "", false},
        {"socket://127.0.0.1:39100", "LV", "", "LV-730QF", "", false},
        {"socket://127.0.0.1:39100", "LV", "", "", "x", false},
        {"ipp://x", "", "", "", "", true},
    };
    for (const auto& c : cases) {
        const auto list = fromFakes({{"Q", {{"device-uri", c.uri}, {"printer-info", c.info}}}}, false,
                                    c.uriPrefix, c.infoPrefix, c.thirdPrefix);
        EXPECT_EQ(list.size(), c.kept ? 1u : 0u) << c.uri << " / " << c.info;
    }
}

TEST(DestinationRecords, OnlineOnlyAndOrder)
{
    const std::vector<FakeDest> dests = {
        {"B-idle", {{"printer-state", "3"}}},
        {"A-processing", {{"printer-state", "4"}}},
        {"C-stopped", {{"printer-state", "5"}}},
    };
    // States 3, 4 and 5 all count as offline, so the online-only list is empty.
    EXPECT_TRUE(fromFakes(dests, true).empty());
    const auto all = fromFakes(dests);
    ASSERT_EQ(all.size(), 3u);
    // The input order is kept, not sorted by name: B comes before A.
    EXPECT_EQ(all[0]->name, "B-idle");
    EXPECT_EQ(all[1]->name, "A-processing");
    EXPECT_EQ(all[2]->name, "C-stopped");
    // A count of zero with a null array gives an empty list.
    EXPECT_TRUE(PrinterManager::FromDests(0, nullptr, false, "", "", "").empty());
}

// --- against a real scheduler -------------------------------------------------------------

class DestinationListCups : public ::testing::Test
{
protected:
    // One scheduler serves the whole suite. If start fails, the ASSERT only leaves this function;
    // SetUp then sees it not running and skips every test.
    static void SetUpTestSuite()
    {
        cups = new veltest::PrivateCups();
        ASSERT_TRUE(cups->start()) << cups->lastError();
    }
    static void TearDownTestSuite()
    {
        delete cups;
        cups = nullptr;
    }
    void SetUp() override
    {
        if (!cups || !cups->running())
            GTEST_SKIP() << "no private scheduler";
    }
    // Each queue a test made is removed and the per-user lpoptions file is deleted, so options and
    // queues never reach the next test. lpadmin's result is ignored.
    void TearDown() override
    {
        for (const auto& q : made)
            veltest::runProgram({"lpadmin", "-x", q}, 20000);
        std::remove((cups->home() + "/.cups/lpoptions").c_str());
    }
    void run(const std::vector<std::string>& argv)
    {
        const auto r = veltest::runProgram(argv, 20000);
        // On failure the message adds the last 30 lines of the scheduler's error log.
        ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.output << r.error << cups->errorLogTail(30);
    }
    void queue(const std::string& name, const std::string& uri)
    {
        // The name is recorded before lpadmin runs, so TearDown also removes a queue whose
        // creation failed partway.
        made.push_back(name);
        // -D makes the info "<name> info", -E enables the queue and -v sets the device URI.
        run({"lpadmin", "-p", name, "-D", name + " info", "-E", "-v", uri});
    }
    // Returns null when no record has that name.
    static PrinterInfoPtr find(const std::vector<PrinterInfoPtr>& list, const std::string& name)
    {
        for (const auto& p : list)
            if (p->name == name)
                return p;
        return nullptr;
    }

    // Static and shared by all tests of the suite; `made` is per test.
    static veltest::PrivateCups* cups;
    std::vector<std::string> made;
};

veltest::PrivateCups* DestinationListCups::cups = nullptr;

TEST_F(DestinationListCups, NoDestinations)
{
    // Holds only because each earlier test's TearDown deleted its queues.
    EXPECT_TRUE(PrinterManager::GetAllPrinters(false, "", "", "").empty());
}

TEST_F(DestinationListCups, SocketPrefixKeepsBridgeQueuesOnly)
{
    queue("bridge", "socket://127.0.0.1:39100");
    queue("network", "ipp://127.0.0.1:9/ipp/print");
    // A bridge queue as the queue manager makes it now.
    queue("bridge2", "socket://127.0.0.1:39101/?snmp=false");

    const auto all = PrinterManager::GetAllPrinters(false, "", "", "");
    EXPECT_EQ(all.size(), 3u);
    const auto bridges = PrinterManager::GetAllPrinters(false, "socket://", "", "");
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(bridges[1]->name, "bridge2");
    EXPECT_EQ(bridges[1]->deviceUri, "socket://127.0.0.1:39101/?snmp=false");
    const auto& b = *bridges[0];
    EXPECT_EQ(b.name, "bridge");
    EXPECT_EQ(b.info, "bridge info");
    EXPECT_EQ(b.deviceUri, "socket://127.0.0.1:39100");
    // The scheduler supplies some make-and-model even though lpadmin set none, so only
    // non-emptiness is checked.
    EXPECT_FALSE(b.makeAndModel.empty());
    // An idle queue counts as not online.
    EXPECT_EQ(b.state, 3);
    EXPECT_FALSE(b.online);
    // Every queue here is idle (state 3), so the online-only list is empty.
    EXPECT_TRUE(PrinterManager::GetAllPrinters(true, "", "", "").empty());
}

TEST_F(DestinationListCups, StoppedQueueState)
{
    queue("stopped", "socket://127.0.0.1:39100");
    // cupsdisable stops the queue, which the scheduler then reports as state 5.
    run({"cupsdisable", "stopped"});
    const auto p = find(PrinterManager::GetAllPrinters(false, "", "", ""), "stopped");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state, 5);
    EXPECT_FALSE(p->online);
}

TEST_F(DestinationListCups, LpoptionsValuesAndInstances)
{
    queue("proxied", "socket://127.0.0.1:39102");
    run({"lpoptions", "-p", "proxied", "-o", "ProxyType=Bluetooth"});
    run({"lpoptions", "-p", "proxied", "-o", "BluetoothMac=AA:BB:CC:DD:EE:FF"});
    // "proxied/second" is an instance of the same queue. It gets its own entry with the same name
    // and inherits the queue's lpoptions, as the checks below show.
    run({"lpoptions", "-p", "proxied/second", "-o", "ProxyPort=39102"});

    const auto list = PrinterManager::GetAllPrinters(false, "socket://", "", "");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name, "proxied");
    EXPECT_EQ(list[1]->name, "proxied");
    // Each record carries the options of its own entry: only the instance has ProxyPort.
    int withPort = 0;
    for (const auto& p : list) {
        EXPECT_EQ(p->options.at("ProxyType"), "Bluetooth");
        EXPECT_EQ(p->options.at("BluetoothMac"), "AA:BB:CC:DD:EE:FF");
        EXPECT_EQ(p->options.at("device-uri"), "socket://127.0.0.1:39102");
        if (p->options.count("ProxyPort")) {
            EXPECT_EQ(p->options.at("ProxyPort"), "39102");
            ++withPort;
        }
    }
    // Exactly one of the two entries, the instance, has ProxyPort.
    EXPECT_EQ(withPort, 1);
}

TEST_F(DestinationListCups, SchedulerDownGivesEmptyList)
{
    queue("present", "socket://127.0.0.1:39100");
    const std::string saved = std::getenv("CUPS_SERVER");
    // Points the client at a socket that does not exist in the scheduler's folder, so listing
    // cannot connect.
    setenv("CUPS_SERVER", (cups->dir() + "/nothing.sock").c_str(), 1);
    const auto list = PrinterManager::GetAllPrinters(false, "", "", "");
    // Restored at once so later tests reach the private scheduler again.
    setenv("CUPS_SERVER", saved.c_str(), 1);
    EXPECT_TRUE(list.empty());
}

} // namespace
