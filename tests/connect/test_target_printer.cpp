// The printer's configuration session (TargetPrinter) against the printer simulator on a
// loopback address, which checks every byte on the wire (the 109-byte status request, the
// 19-byte exit sequence, the network settings), and against a small peer of the test for
// replies that the simulator does not send (a NUL inside, no line ends, an echo).
#include "connect/TargetPrinter.h"
#include "tests/support/Loopback.h"
#include "tests/support/MessageLog.h"
#include "tests/support/PrinterSim.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

namespace
{

const char kHost[] = "127.0.0.21";
// The same Timing value is handed through setTiming to every TargetPrinter these tests open,
// whether it talks to the simulator or to a Peer.
const TargetPrinter::Timing kQuick{100, 50};
// ReplyTest compares the whole first message a Peer receives with this text. The text asks for two
// settings, and each OUT label matches a key that the replies below start with. Its length is 1 +
// 55 = 56 bytes for the MAC line and 53 for the IP line, 109 in all. That is the number given to
// --drop-after in the SIGPIPE case.
const std::string kStatusRequest = "\nOUT \"STA MAC: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA MAC\")\n"
                                   "OUT \"STA IP: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA IP\")\n";

using LogCapture = veltest::MessageLog;

// "73 33 ..." as HexDump writes the bytes.
QString hexOf(const QByteArray& bytes)
{
    QString text;
    // The uchar cast keeps bytes from 0x80 up in 0..255. Width 2 with a '0' fill pads 0x0A to
    // "0A", and toUpper gives the upper-case digits that the dump writes.
    for (const char c : bytes)
        text += QStringLiteral("%1 ").arg(uchar(c), 2, 16, QLatin1Char('0')).toUpper();
    // trimmed drops the blank after the last pair, so "s3" gives "73 33". The result can then be
    // found with contains() anywhere inside a longer dump line.
    return text.trimmed();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, not an error. The caller parses the
    // result with exceptions turned off (third argument false).
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---------------------------------------------------------------------------------------------
// Against the simulator.

class SessionTest : public ::testing::Test
{
protected:
    // startSim gives this folder to the simulator, and the hand-over test reads
    // network-settings.json from it, so an invalid folder stops the test here.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    bool startSim(std::vector<std::string> extra = {})
    {
        // The fixed options go in front of the test's own. The MAC mixes letter case on purpose,
        // and the first test expects "DC:0D:30:a1:b2:c3" with that case kept. It succeeds only if
        // the simulator starts and reports a positive port.
        extra.insert(extra.begin(), {"--mac", "DC0D30a1b2c3", "--reboot-ms", "300"});
        return m_sim.start(veltest::PrinterSim::wifi(kHost), m_dir.path().toStdString(), extra)
               && m_sim.port() > 0;
    }
    bool open()
    {
        // open() reads the simulator's port, so it must follow a successful startSim. Port and
        // timing are set before Open so the connection uses them.
        m_printer.setPort(m_sim.port());
        m_printer.setTiming(kQuick);
        return m_printer.Open(QString::fromLatin1(kHost));
    }

    // Members are destroyed in reverse order, so m_printer goes first, then m_sim, and the folder
    // the simulator writes into is removed last.
    QTemporaryDir m_dir;
    veltest::PrinterSim m_sim;
    TargetPrinter m_printer;
};

TEST_F(SessionTest, HandsOverTheNetworkAndReadsTheStationAddressAfterTheReboot)
{
    ASSERT_TRUE(startSim({"--sta-ip", "127.0.0.22"})) << m_sim.log();
    // The capture starts before open(), so the "Open printer port" line checked at the end is in
    // it.
    LogCapture log;
    ASSERT_TRUE(open());
    m_printer.doGetAllConfig();
    EXPECT_EQ(m_printer.WifiStaAddress(), "DC:0D:30:a1:b2:c3"); // the printer's letter case
    EXPECT_EQ(m_printer.WifiStaIP(), "0.0.0.0");
    // doGetAllConfig has to put exactly one status request on the wire as job 1 before the
    // hand-over below.
    EXPECT_TRUE(m_sim.waitFor("job 1 status request"));

    // A placeholder inside the name or password stays as it is.
    EXPECT_EQ(m_printer.doConfigWifi("Home Net %2", "s3cr3t %1 pass"), TargetPrinter::ConfigResult::Sent);
    // The exit sequence and the network settings both belong to job 1: the hand-over goes out on
    // the same connection as the status query.
    EXPECT_TRUE(m_sim.waitFor("job 1 exit sequence"));
    EXPECT_TRUE(m_sim.waitFor("job 1 network settings"));
    EXPECT_TRUE(m_sim.waitFor("rebooting"));
    // The session is closed only once the simulator reports "rebooting", so both messages have
    // arrived before the settings file is read.
    m_printer.Close();
    // nullptr is the parse callback and false turns exceptions off, so a bad file makes the value
    // checks below fail instead of throwing.
    const nlohmann::json settings = nlohmann::json::parse(
        readFile(m_dir.filePath("network-settings.json")).toStdString(), nullptr, false);
    EXPECT_EQ(settings.value("ssid", ""), "Home Net %2");
    EXPECT_EQ(settings.value("password", ""), "s3cr3t %1 pass");

    // After "rebooting" the second Open waits until the simulator logs "listening" again. Opening
    // before that would find no listener.
    ASSERT_TRUE(m_sim.waitFor("listening"));
    ASSERT_TRUE(m_printer.Open(QString::fromLatin1(kHost)));
    m_printer.doGetAllConfig();
    EXPECT_EQ(m_printer.WifiStaIP(), "127.0.0.22");
    m_printer.Close();
    m_sim.stop();
    // "bad bytes" is what the simulator logs when a byte on the wire is not the one it expects. It
    // is checked after stop() so the whole log is there.
    EXPECT_EQ(m_sim.log().find("bad bytes"), std::string::npos) << m_sim.log();
    // The home password was handed over in this session, yet it must not appear anywhere in the
    // message log.
    EXPECT_FALSE(log.text().contains("s3cr3t"));
    EXPECT_TRUE(log.text().contains("Open printer port \"127.0.0.21\" , result: 0"));
}

// Status replies as printers send them: in pieces, with blanks after the values, filling the
// whole reply buffer.
TEST_F(SessionTest, StatusRepliesOfEveryShapeGiveTheStationSettings)
{
    // The cases change only the reply's shape: split offsets with a pause between pieces, blanks
    // after the values, or a reply padded to exactly 4096 bytes, whole or in pieces. Every case
    // expects the same two values.
    const struct
    {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"in_three_pieces", {"--reply-split", "9,31", "--reply-pause", "400"}},
        {"cut_before_the_last_line_end", {"--reply-split", "38", "--reply-pause", "400"}},
        {"trailing_blanks", {"--status-blanks", "3"}},
        {"exactly_4096_bytes", {"--status-size", "4096"}},
        {"4096_bytes_in_pieces",
         {"--status-size", "4096", "--reply-split", "1000,4090", "--reply-pause", "300"}},
    };
    // Each case gets its own simulator and session, declared inside the loop. Both are destroyed
    // at the end of the iteration, before the next case starts.
    for (const auto& c : cases) {
        veltest::PrinterSim sim;
        // Unlike startSim, this MAC is all upper case and no --reboot-ms is passed, because
        // nothing here is handed over.
        std::vector<std::string> options = {"--mac", "DC0D30A1B2C3"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(sim.start(veltest::PrinterSim::wifi(kHost), m_dir.path().toStdString(), options)
                    && sim.port() > 0)
            << c.name << sim.log();
        TargetPrinter printer;
        printer.setPort(sim.port());
        printer.setTiming(kQuick);
        ASSERT_TRUE(printer.Open(QString::fromLatin1(kHost))) << c.name;
        printer.doGetAllConfig();
        // The case name goes after each check so a failure shows which reply shape broke it.
        EXPECT_EQ(printer.WifiStaAddress(), "DC:0D:30:A1:B2:C3") << c.name;
        EXPECT_EQ(printer.WifiStaIP(), "0.0.0.0") << c.name;
        printer.Close();
    }
}

TEST_F(SessionTest, NameOrPasswordThatTheCommandCannotCarryIsRefusedAndNothingIsSent)
{
    ASSERT_TRUE(startSim()) << m_sim.log();
    ASSERT_TRUE(open());
    // Each case carries one character the command cannot hold: a quote, CR, LF, ESC, TAB, DEL or
    // NUL, in the name or the password.
    const struct
    {
        const char* name;
        QString ssid, password;
    } cases[] = {
        {"quote_in_name", "Home \"5G\"", "pass"},  {"quote_in_password", "Home", "pa\"ss"},
        {"cr_in_password", "Home", "pa\rss"},      {"lf_in_name", "Ho\nme", "pass"},
        {"esc_in_password", "Home", "pa\x1b!Rss"}, {"tab_in_name", "Ho\tme", "pass"},
        {"del_in_password", "Home", "pa\x7fss"},   {"nul_in_password", "Home", QString(QChar(0)) + "pass"},
    };
    // All of these run on one open session, and the test expects Refused from every one.
    for (const auto& c : cases)
        EXPECT_EQ(m_printer.doConfigWifi(c.ssid, c.password), TargetPrinter::ConfigResult::Refused) << c.name;
    // Printable text of any script is fine; the session is still clean.
    EXPECT_EQ(m_printer.doConfigWifi(QString::fromUtf8("Café ☕"), "p@ss w0rd!"),
              TargetPrinter::ConfigResult::Sent);
    // The accepted hand-over is still job 1, and the check at the end finds only one exit
    // sequence, so none of the refused calls put anything on the wire.
    EXPECT_TRUE(m_sim.waitFor("job 1 exit sequence"));
    EXPECT_TRUE(m_sim.waitFor("job 1 network settings"));
    m_printer.Close();
    m_sim.stop();
    // stop() comes before reading the log, so the log is complete when "bad bytes" and the second
    // "exit sequence" are searched for.
    const std::string log = m_sim.log();
    EXPECT_EQ(log.find("bad bytes"), std::string::npos) << log;
    // One exit sequence: the refused hand-overs sent nothing at all.
    EXPECT_EQ(log.find("exit sequence", log.find("exit sequence") + 1), std::string::npos) << log;
}

// The printer drops the link in the middle of the session: every later send fails, and none
// may raise SIGPIPE, whose default action would end the program (this case runs with it).
TEST_F(SessionTest, PeerThatClosesMidSessionEndsTheSessionNotTheProgram)
{
    // The current SIGPIPE action is saved in previous and restored at the end. In between,
    // fallback puts back the default action, which ends the process.
    struct sigaction previous
    {};
    struct sigaction fallback
    {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &previous);

    // The drop comes after 109 bytes, the length of kStatusRequest, so the status query reaches
    // the simulator and everything after it finds the link gone.
    ASSERT_TRUE(startSim({"--drop-after", "109"})) << m_sim.log();
    ASSERT_TRUE(open());
    m_printer.doGetAllConfig();
    // Waiting for "job 1" makes sure the simulator has taken the status request before the
    // hand-overs try to send.
    EXPECT_TRUE(m_sim.waitFor("job 1"));
    EXPECT_EQ(m_printer.doConfigWifi("Home", "pass"), TargetPrinter::ConfigResult::NotSent);
    // The second identical call checks that a send after an earlier failure is also NotSent, and
    // still raises no signal.
    EXPECT_EQ(m_printer.doConfigWifi("Home", "pass"), TargetPrinter::ConfigResult::NotSent);
    m_printer.Close();
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(SessionTest, WithoutAConnectionEveryExchangeFails)
{
    // This printer has never been opened and has no port set. Both exchanges must fail without a
    // connection.
    TargetPrinter printer;
    EXPECT_EQ(printer.doConfigWifi("Home", "pass"), TargetPrinter::ConfigResult::NotSent);
    // The capture starts after the first doConfigWifi, so only doGetAllConfig's failure line is
    // checked.
    LogCapture log;
    printer.doGetAllConfig();
    EXPECT_TRUE(log.text().contains("GetAllConfig Fail!"));

    // Nobody listens on the simulator's port once it has ended.
    ASSERT_TRUE(startSim()) << m_sim.log();
    // The port is read while the simulator runs, then the simulator is stopped, so the Open below
    // goes to a port nobody listens on.
    const int port = m_sim.port();
    m_sim.stop();
    printer.setPort(port);
    EXPECT_FALSE(printer.Open(QString::fromLatin1(kHost)));
    // -996 is the code the port-layer tests expect as ERROR_CONNECT_FAILED for a refused
    // connection.
    EXPECT_TRUE(log.text().contains("result: -996"));
    EXPECT_EQ(printer.doConfigWifi("Home", "pass"), TargetPrinter::ConfigResult::NotSent);
    printer.doGetAllConfig();
    // A failed Open followed by a query leaves the station address empty.
    EXPECT_TRUE(printer.WifiStaAddress().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Against a peer of the test: it answers the status request with a fixed reply, or echoes.

class Peer
{
public:
    ~Peer()
    {
        // Joining in the destructor keeps the thread from outliving the listener and the Peer that
        // its lambda uses through this.
        if (m_thread.joinable())
            m_thread.join();
    }
    // The listener's port is known before serve() runs, so a test can call setPort and Open right
    // away.
    int port() const { return m_listener.port(); }

    // Serves one connection on a thread: for every message read (up to a pause of 300 ms),
    // answer(message) is sent; then the link closes.
    void serve(std::function<std::string(const std::string&)> answer, int messages)
    {
        // answer and messages are copied into the thread. Only this is shared with the Peer.
        m_thread = std::thread([this, answer, messages] {
            // If no client connects within the wait, accept returns a negative value and the
            // thread ends without answering anything.
            const int link = m_listener.accept(10000);
            if (link < 0)
                return;
            for (int i = 0; i < messages; ++i) {
                std::string message;
                char chunk[4096];
                for (;;) {
                    pollfd q{link, POLLIN, 0};
                    // The wait is up to 10 s for a message's first bytes, then 300 ms after each
                    // piece. A message is therefore everything that comes in one burst. A
                    // time-out, EOF or read error ends the message.
                    if (::poll(&q, 1, message.empty() ? 10000 : 300) != 1)
                        break;
                    const ssize_t n = ::read(link, chunk, sizeof chunk);
                    if (n <= 0)
                        break;
                    message.append(chunk, size_t(n));
                }
                // answer runs even when message is empty, for example after a time-out, so a reply
                // is still sent. MSG_NOSIGNAL keeps a send to a closed client from raising
                // SIGPIPE.
                const std::string reply = answer(message);
                ::send(link, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(link);
        });
    }

private:
    veltest::LoopbackListener m_listener;
    std::thread m_thread;
};

// mac and ip are the values the session should report after the reply. An empty string means the
// test expects nothing to be taken from it.
struct ReplyCase
{
    const char* name;
    std::string reply;
    QString mac, ip; // WifiStaAddress, WifiStaIP
};

// gtest prints a failing parameter with this operator, so only the case name appears, not the raw
// reply bytes.
std::ostream& operator<<(std::ostream& out, const ReplyCase& c)
{
    return out << c.name;
}

class ReplyTest : public ::testing::TestWithParam<ReplyCase>
{};

TEST_P(ReplyTest, PropertiesOfTheReply)
{
    const ReplyCase& c = GetParam();
    Peer peer;
    std::string request;
    peer.serve(
        [&](const std::string& message) {
            request = message;
            return c.reply;
        },
        1);
    TargetPrinter printer;
    printer.setPort(peer.port());
    printer.setTiming(kQuick);
    ASSERT_TRUE(printer.Open("127.0.0.1"));
    printer.doGetAllConfig();
    EXPECT_EQ(printer.WifiStaAddress(), c.mac);
    EXPECT_EQ(printer.WifiStaIP(), c.ip);
    printer.Close();
    // The whole first message must equal kStatusRequest, byte for byte.
    EXPECT_EQ(request, kStatusRequest);
}

// In "nul_ends_the_text" the explicit length 41 is 23 bytes of the MAC line, the NUL and 17 bytes
// of the IP line. A char* constructor would stop at the NUL. The expected empty IP shows that text
// after the NUL is ignored. The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"plain", "STA MAC: 0123456789ab\r\nSTA IP: 192.168.1.50\r\n", "01:23:45:67:89:ab",
                  "192.168.1.50"},
        ReplyCase{"mac_with_colons", "STA MAC: 01:23:45:67:89:AB\r\nSTA IP: 10.0.0.2\r\n",
                  "01:23:45:67:89:AB", "10.0.0.2"},
        ReplyCase{"later_line_wins", "STA IP: 1.1.1.1\r\nSTA MAC: 0123456789ab\r\nSTA IP: 2.2.2.2\r\n",
                  "01:23:45:67:89:ab", "2.2.2.2"},
        ReplyCase{"nul_ends_the_text", std::string("STA MAC: 0123456789ab\r\n\0STA IP: 1.2.3.4\r\n", 41),
                  "01:23:45:67:89:ab", ""},
        ReplyCase{"mac_with_dashes", "STA MAC: 01-23-45-67-89-AB\r\nSTA IP: 10.0.0.2\r\n",
                  "01:23:45:67:89:AB", "10.0.0.2"},
        // Without line ends the reply is one line: its value runs to the end, and is no MAC.
        ReplyCase{"no_line_ends", "STA MAC: 0123456789ab STA IP: 1.2.3.4", "", ""},
        ReplyCase{"mac_is_a_command", "STA MAC: ;$(touch x)\r\nSTA IP: 10.0.0.2\r\n", "", "10.0.0.2"},
        // The address as written: the road checks it.
        ReplyCase{"address_as_written", "STA MAC: 0123456789ab\r\nSTA IP: 0x7f.0.0.74\r\n",
                  "01:23:45:67:89:ab", "0x7f.0.0.74"},
        ReplyCase{"short_keys_ignored", ": x\r\nA: y\r\nSTA MAC: \r\nSTA IP: 5.6.7.8\r\n", "", "5.6.7.8"},
        ReplyCase{"no_reply", "", "", ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(ReplyTwiceTest, ASecondFailedQueryLeavesNoProperties)
{
    Peer peer;
    // The peer answers one message and then closes, so only the first query can succeed.
    peer.serve([](const std::string&) { return std::string("STA MAC: 0123456789ab\r\nSTA IP: 1.2.3.4\r\n"); },
               1);
    TargetPrinter printer;
    printer.setPort(peer.port());
    printer.setTiming(kQuick);
    ASSERT_TRUE(printer.Open("127.0.0.1"));
    printer.doGetAllConfig();
    EXPECT_EQ(printer.WifiStaIP(), "1.2.3.4");
    printer.doGetAllConfig(); // the peer has closed
    EXPECT_EQ(printer.WifiStaIP(), "");
    EXPECT_EQ(printer.WifiStaAddress(), "");
}

// A printer that echoes what it receives puts the password into the second reply; the hex
// dump of that reply must not carry it, neither as text nor as hex.
TEST(EchoTest, ThePasswordNeverReachesTheLog)
{
    const QByteArray password = "s3cr3t-Pass";
    Peer peer;
    // The echo answers two messages with their own bytes. The test expects the second one to carry
    // the password.
    peer.serve([](const std::string& message) { return message; }, 2);
    TargetPrinter printer;
    printer.setPort(peer.port());
    printer.setTiming(kQuick);
    ASSERT_TRUE(printer.Open("127.0.0.1"));
    // The capture starts after Open, so it holds only the hand-over's lines.
    LogCapture log;
    EXPECT_EQ(printer.doConfigWifi("Home", QString::fromLatin1(password)), TargetPrinter::ConfigResult::Sent);
    printer.Close();
    const QString text = log.text();
    EXPECT_TRUE(text.contains("result2:")) << text.toStdString();
    // The test expects the dump of the echoed second message to hold the hex of "WIFI CONNECTION",
    // so that dump is really there.
    EXPECT_TRUE(text.contains(hexOf("WIFI CONNECTION"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QString::fromLatin1(password))) << text.toStdString();
    EXPECT_FALSE(text.contains(hexOf(password))) << text.toStdString();
    // Even the hex of the first six bytes, "73 33 63 72 33 74", must be absent.
    EXPECT_FALSE(text.contains(hexOf(password.left(6)))) << text.toStdString();
}

// ---------------------------------------------------------------------------------------------
// What the road takes from the printer: its MAC names the queue, its station address goes into
// the queue's address.

TEST(StationMacTest, OnlyTwelveHexDigitsAloneOrInSeparatedPairs)
{
    // An empty mac means StationMac refuses the text. Accepted input is twelve hex digits, or six
    // pairs all joined by ':' or all by '-'. The output always uses ':' and keeps the input's
    // letter case. Non-ASCII digits are refused.
    const struct
    {
        const char* text;
        const char* mac; // empty: refused
    } cases[] = {
        {"DC0D30A1B2C3", "DC:0D:30:A1:B2:C3"},
        {"dc0d30a1b2c3", "dc:0d:30:a1:b2:c3"},
        {"DC:0D:30:a1:b2:c3", "DC:0D:30:a1:b2:c3"},
        {"DC-0D-30-A1-B2-C3", "DC:0D:30:A1:B2:C3"},
        {"", ""},
        {";$(touch x)", ""},
        {"DC0D30A1B2C", ""},
        {"DC0D30A1B2C3D", ""},
        {"DC0D30A1B2CG", ""},
        {"0xDC0D30A1B2", ""},
        {" DC0D30A1B2C", ""},
        {"DC:0D:30-A1:B2:C3", ""},
        {"DC.0D.30.A1.B2.C3", ""},
        {"DC 0D 30 A1 B2 C3", ""},
        {"DC:0D:30:A1:B2:C3:", ""},
        {"DC:0D:30:A1:B2C3", ""},
        {"D:C0:D3:0A:1B:2C3", ""},
        {"DC::0D:30:A1:B2:C", ""},
        {"DC0D30A1B2C\u0663", ""},      // ARABIC-INDIC DIGIT THREE
        {"DC0D30A1B2\uff23\uff13", ""}, // full-width "C3"
    };
    for (const auto& c : cases)
        EXPECT_EQ(TargetPrinter::StationMac(QString::fromUtf8(c.text)), QString::fromUtf8(c.mac)) << c.text;
}

TEST(StationAddressTest, OnlyFourDecimalOctetsOfAPrintersAddressInTheirCanonicalForm)
{
    const QHostAddress none;
    const QHostAddress subnet(QStringLiteral("192.168.1.255"));
    const struct
    {
        const char* text;
        bool loopback; // allowed
        // The field refers to none or subnet, both declared above the array, so they outlive every
        // case.
        const QHostAddress& broadcast;
        const char* address; // empty: refused
    } cases[] = {
        {"192.168.1.50", false, none, "192.168.1.50"},
        {"10.0.0.2", false, none, "10.0.0.2"},
        {"8.8.8.8", false, subnet, "8.8.8.8"},
        {"192.168.1.0", false, subnet, "192.168.1.0"},
        {"192.168.1.255", false, none, "192.168.1.255"},
        {"172.16.254.1", true, none, "172.16.254.1"},
        // Forms inet_aton takes that are not four decimal octets.
        {"0x7f.0.0.74", true, none, ""},
        {"0300.0250.01.062", false, none, ""},
        {"192.168.010.5", false, none, ""},
        {"192.168.1.05", false, none, ""},
        {"00.0.0.0", false, none, ""},
        {"127.1", true, none, ""},
        {"192.168.1", false, none, ""},
        {"3232235826", false, none, ""},
        {"0xc0a80132", false, none, ""},
        {"192.168.1.256", false, none, ""},
        {"192.168.1.1000", false, none, ""},
        {"192.168.1.", false, none, ""},
        {".192.168.1.5", false, none, ""},
        {"192..168.1.5", false, none, ""},
        {"192.168.1.5.6", false, none, ""},
        {" 192.168.1.5", false, none, ""},
        {"192.168.1.5 ", false, none, ""},
        {"192.168.1.+5", false, none, ""},
        {"192.168.1.-5", false, none, ""},
        {"192.168.1.5/24", false, none, ""},
        {"192.168.1.5:9100", false, none, ""},
        {"\u0661\u0669\u0662.168.1.5", false, none, ""}, // Arabic-Indic digits
        {"::1", true, none, ""},
        {"::ffff:192.168.1.5", false, none, ""},
        {"printer.local", false, none, ""},
        {"", false, none, ""},
        // Addresses no printer has on a network.
        {"0.0.0.0", true, none, ""},
        {"127.0.0.74", false, none, ""},
        {"127.0.0.1", false, none, ""},
        {"127.255.255.254", false, none, ""},
        {"224.0.0.251", false, none, ""},
        {"239.255.255.250", true, none, ""},
        {"255.255.255.255", true, none, ""},
        {"192.168.1.255", false, subnet, ""},
        // Loopback where allowed (the tests' simulated printers).
        {"127.0.0.74", true, none, "127.0.0.74"},
        {"127.0.0.1", true, subnet, "127.0.0.1"},
    };
    // loopback decides whether 127.x.x.x addresses are accepted. The message notes it so a failing
    // case can be told apart from its twin.
    for (const auto& c : cases)
        EXPECT_EQ(TargetPrinter::StationAddress(QString::fromUtf8(c.text), c.loopback, c.broadcast),
                  QString::fromUtf8(c.address))
            << c.text << (c.loopback ? " (loopback allowed)" : "");
}

// ---------------------------------------------------------------------------------------------
// Neither password reaches the log, in whatever piece of it a reply holds.

// The bytes of the reply dump that the log holds ("result2:" and hex pairs).
QByteArray loggedReply(const QString& log)
{
    // "result2:" is 8 characters, so the dump starts at at + 8. Without that marker an empty array
    // comes back, and no MaskCase expects that.
    const int at = log.indexOf(QStringLiteral("result2:"));
    if (at < 0)
        return QByteArray();
    QByteArray bytes;
    const QString dump = log.mid(at + 8);
    for (const QString& line : dump.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        // Each piece separated by a blank must be exactly two hex digits. For "41 42\nnext" the
        // pieces 41 and 42 give "AB", and "next" fails, which ends the dump.
        for (const QString& pair : trimmed.split(QLatin1Char(' '))) {
            bool ok = false;
            const int value = pair.toInt(&ok, 16);
            if (!ok || pair.size() != 2)
                return bytes; // the dump has ended
            bytes.append(char(value));
        }
    }
    return bytes;
}

struct MaskCase
{
    const char* name;
    // reply is what the peer sends back to the second message. logged is the expected bytes read
    // back from the log's dump.
    QByteArray reply;  // the printer's answer to the network settings
    QByteArray logged; // what the log shows of it
};

std::ostream& operator<<(std::ostream& out, const MaskCase& c)
{
    return out << c.name;
}

class MaskTest : public ::testing::TestWithParam<MaskCase>
{};

// The home password is 11 bytes and the access point password 8, which is why the fully masked
// cases show 11 and 8 stars.
const char kHomePassword[] = "s3cr3t-Pass";
const char kApPassword[] = "50918276";

TEST_P(MaskTest, EveryRunOfFourBytesOfEitherPasswordIsMasked)
{
    const MaskCase& c = GetParam();
    Peer peer;
    int message = 0;
    peer.serve(
        [&](const std::string&) { return ++message == 1 ? std::string(1, '\0') : c.reply.toStdString(); }, 2);
    TargetPrinter printer;
    printer.setPort(peer.port());
    printer.setTiming(kQuick);
    // The access point password is set before Open, so the session knows both passwords before the
    // hand-over.
    printer.setAccessPointPassword(QString::fromLatin1(kApPassword));
    ASSERT_TRUE(printer.Open("127.0.0.1"));
    LogCapture log;
    EXPECT_EQ(printer.doConfigWifi("Home", QString::fromLatin1(kHomePassword)),
              TargetPrinter::ConfigResult::Sent);
    printer.Close();
    EXPECT_EQ(loggedReply(log.text()), c.logged) << log.text().toStdString();
}

// Any run of at least four bytes of either password is masked, in any letter case. "ab3t-Pcd"
// holds "3t-P", bytes 4 to 7 of s3cr3t-Pass, and becomes "ab****cd". In "OK s3c t-P END" each
// piece is only three bytes long, so nothing is masked.
INSTANTIATE_TEST_SUITE_P(
    Replies, MaskTest,
    ::testing::Values(MaskCase{"whole", "OK s3cr3t-Pass END", "OK *********** END"},
                      MaskCase{"without_its_last_character", "OK s3cr3t-Pas END", "OK ********** END"},
                      MaskCase{"without_its_first_character", "OK 3cr3t-Pass END", "OK ********** END"},
                      MaskCase{"in_upper_case", "OK S3CR3T-PASS END", "OK *********** END"},
                      MaskCase{"in_mixed_case", "OK s3CR3t-pASS END", "OK *********** END"},
                      MaskCase{"a_middle_piece_inside_other_text", "WIFIcr3t-Pxyz", "WIFI******xyz"},
                      MaskCase{"four_bytes_in_the_middle", "ab3t-Pcd", "ab****cd"},
                      MaskCase{"at_the_start_and_the_end", "Passmiddles3cr", "****middle****"},
                      MaskCase{"three_pieces", "s3cr|3t-P|Pass", "****|****|****"},
                      MaskCase{"overlapping_runs", "s3cr3t-s3cr3t-Pass", "******************"},
                      MaskCase{"three_bytes_are_left", "OK s3c t-P END", "OK s3c t-P END"},
                      MaskCase{"access_point_password", "AP 50918276 OK", "AP ******** OK"},
                      MaskCase{"access_point_password_pieces", "5091827|0918276|x1827x",
                               "*******|*******|x****x"},
                      MaskCase{"both_passwords", "50918276s3cr3t-Pass", "*******************"},
                      MaskCase{"no_password", "WIFI CONNECTION OK\r\n", "WIFI CONNECTION OK\r\n"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// The status reply's MAC goes into the log as well, masked the same way; the home password is
// known from the road's start, before it is handed over.
TEST(MaskStatusTest, TheStationMacLineMasksThePasswords)
{
    Peer peer;
    peer.serve(
        [](const std::string&) { return std::string("STA MAC: x0918276xCR3T-\r\nSTA IP: 1.2.3.4\r\n"); }, 1);
    TargetPrinter printer;
    printer.setPort(peer.port());
    printer.setTiming(kQuick);
    printer.setAccessPointPassword(QString::fromLatin1(kApPassword));
    // The home password is set directly, since no hand-over happens in this test.
    printer.setHomePassword(QString::fromLatin1(kHomePassword));
    ASSERT_TRUE(printer.Open("127.0.0.1"));
    LogCapture log;
    printer.doGetAllConfig();
    printer.Close();
    EXPECT_TRUE(log.contains("Wifi Sta Address: \"x*******x*****\"")) << log.text().toStdString();
    // ForLog masks both passwords in any text: "s3cr3t-Pass" becomes 11 stars and "50918276"
    // becomes 8.
    EXPECT_EQ(printer.ForLog("home s3cr3t-Pass, ap 50918276"), "home ***********, ap ********");
}

} // namespace

int main(int argc, char** argv)
{
    // The QCoreApplication is created before any test runs and lasts until RUN_ALL_TESTS returns.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
