// The printer library's transport and helpers: text helpers, option text and IPv4 helpers as
// tables; the TCP port against real sockets on 127.0.0.1 (options, errors, replacing a
// connection, sends that the kernel takes in pieces, a peer that closes, replies that come in
// pieces).
#include "tests/support/Loopback.h"
#include "velpos/BaseCommand.h"
#include "velpos/IPAddress.h"
#include "velpos/PrinterPort.h"
#include "velpos/SimpleConfig.h"
#include "velpos/StringUtil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace velpos;

namespace
{

// ---------------------------------------------------------------------------------------------
// Helpers as tables.

TEST(StringSplitTest, DropsEmptyPieces)
{
    const struct
    {
        std::string text, separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"1..2.3.4.", ".", {"1", "2", "3", "4"}},
        {"", ".", {}},
        {"...", ".", {}},
        {"a, b,,c", ",", {"a", " b", "c"}},
        {"a=>b=>", "=>", {"a", "b"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringSplit(c.text, c.separator), c.pieces) << c.text;
}

TEST(StringTrimTest, RemovesWhitespaceAtBothEnds)
{
    EXPECT_EQ(StringTrim(" \t\r\n\v\f"), "");
    EXPECT_EQ(StringTrim(""), "");
    EXPECT_EQ(StringTrim("\t port = 1 \r\n"), "port = 1");
    EXPECT_TRUE(isntspace('x'));
    EXPECT_FALSE(isntspace('\v'));
}

TEST(FromHexTest, PairsSingleDigitsAndTheFirstBadCharacter)
{
    const struct
    {
        const char* hex;
        std::string bytes;
    } cases[] = {
        {"1B 21 52", "\x1b\x21\x52"},
        {"1b2", std::string("\x1b\x02", 2)},
        {"41 4", std::string("\x41\x04", 2)},
        {"41 G2", "\x41"},
        {"4\n1", "\x41"}, // a control character does not end a pending digit
        {"  ", ""},
        {"A", "\x0a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FromHex(c.hex), c.bytes) << c.hex;
    EXPECT_EQ(Hex2Dec('f'), 15);
    EXPECT_EQ(Hex2Dec('g'), -1);
}

TEST(HexDumpTest, PlainAndWithCharacters)
{
    const unsigned char three[] = {0x41, 0x42, 0x0A};
    EXPECT_EQ(HexDump(three, 0, 16, false), "\n");
    EXPECT_EQ(HexDump(three, 0, 16, true), "\n");
    EXPECT_EQ(HexDump(three, 3, 16, false), "\n41 42 0A \n");
    EXPECT_EQ(HexDump(three, 3, 16, true),
              "\n000000: 41 42 0A " + std::string(39, ' ') + " |AB." + std::string(13, ' ') + "|\n");
    // Width below 16 is 16; a full line ends once.
    std::vector<unsigned char> seventeen(17, 0x7F);
    EXPECT_EQ(HexDump(seventeen.data(), 17, 8, false), HexDump(seventeen.data(), 17, 16, false));
    EXPECT_EQ(HexDump(seventeen.data(), 16, 16, false).back(), '\n');
    EXPECT_EQ(HexDump(seventeen.data(), 16, 16, false).size(), 1 + 16 * 3 + 1u);
    std::string line;
    for (int i = 0; i < 16; ++i)
        line += "7F ";
    EXPECT_EQ(HexDump(seventeen.data(), 17, 8, false), "\n" + line + "\n7F \n");
    EXPECT_EQ(HexDump(seventeen.data(), 17, 16, true),
              "\n000000: " + line + " |................|\n000010: 7F " + std::string(45, ' ') + " |."
                  + std::string(15, ' ') + "|\n");
}

TEST(SimpleConfigTest, OptionsOfThePort)
{
    const struct
    {
        const char* text;
        int port, timeout;
    } cases[] = {
        {"timeout=7000", 9100, 7000},
        {"", 9100, 9000},
        {"port = 8000 , timeout=500", 8000, 500},
        {"port=,timeout", 9100, 9000},
        {"timeout=7000ms,timeout=650", 9100, 650},
        {"timeout=7000ms", 9100, 7000},
        {"port=abc", 0, 9000},
    };
    for (const auto& c : cases) {
        SimpleConfig config;
        config.Parse(c.text, "=", ",");
        EXPECT_EQ(config.GetInt("port", 9100), c.port) << c.text;
        EXPECT_EQ(config.GetInt("timeout", 9000), c.timeout) << c.text;
    }
}

TEST(IPAddressTest, DottedTextAndNumbers)
{
    const struct
    {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"192.168.1.50", 0xC0A80132}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"10..0.0.1", 0x0A000001},
        {"256.1.1.1", 0x00010101},    {"", 0},      {"a.b.c.d", 0},   {" 7.-1.0.1", 0x07FF0001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toIPAddress(c.text), c.value) << c.text;
    EXPECT_EQ(toIPString(0xC0A80132), "192.168.1.50");
    const uint8_t bytes[4] = {127, 0, 0, 9};
    EXPECT_EQ(toIPString(bytes), "127.0.0.9");
    EXPECT_EQ(IPAddress(nullptr).value, 0u);
    EXPECT_EQ(IPAddress("").value, 0u);
    EXPECT_EQ(IPAddress("192.168.4.2").BroadcastAddressString(0xFFFFFF00), "192.168.4.255");
    EXPECT_EQ(IPAddress("nonsense").BroadcastAddressString(0xFFFFFF00), "0.0.0.255");
}

TEST(BaseCommandTest, AppendsInOrder)
{
    BaseCommand command;
    const uint8_t ab[] = {'a', 'b'};
    command.Put('x')
        .Put(ab, 2)
        .ReversePut(ab, 2)
        .PutText("t", true)
        .PutHex("41 42")
        .Put(nullptr, 5)
        .Put(ab, 0);
    const std::vector<uint8_t> expected = {'x', 'a', 'b', 'b', 'a', 't', 0, 'A', 'B'};
    EXPECT_EQ(command.Dump(), expected);
    command.File("/nonexistent/file");
    EXPECT_EQ(command.Dump(), expected);
    command.Clear();
    EXPECT_TRUE(command.Dump().empty());
}

// ---------------------------------------------------------------------------------------------
// The TCP port against a listener of the test.

class Listener : public veltest::LoopbackListener
{
public:
    // receiveBuffer: the accepted connections' receive buffer; 0 for the system's.
    explicit Listener(int receiveBuffer = 0) : LoopbackListener(0, "127.0.0.1", receiveBuffer) {}
    std::string options(const char* more = "") const
    {
        return "port=" + std::to_string(port()) + ",timeout=3000" + more;
    }
};

// Everything the peer sends until it closes (or limitMs passes).
std::string drain(int fd, int limitMs = 10000)
{
    std::string all;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) != 1)
            return all;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return all;
        all.append(chunk, size_t(n));
    }
}

TEST(PrinterPortTest, OpenCloseAndItsErrors)
{
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    Printer printer;
    uint8_t byte = 0;
    EXPECT_EQ(printer.Write("x", 1, 1000), ERROR_PORT_NOT_OPEN);
    EXPECT_EQ(printer.Read(&byte, 1, 1000), ERROR_PORT_NOT_OPEN);

    // An unsupported type leaves the port closed, so that the next Open goes ahead.
    EXPECT_EQ(printer.Open(static_cast<PortType>(1), "127.0.0.1", listener.options()), ERROR_PORT_TYPE);
    EXPECT_EQ(printer.state.load(), PRINTER_STATE_CLOSED);

    ASSERT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", listener.options()), 0);
    EXPECT_EQ(printer.state.load(), PRINTER_STATE_OPEN);
    EXPECT_EQ(printer.port->name, "127.0.0.1");
    const int first = listener.accept();
    ASSERT_GE(first, 0);

    // A second Open closes the first connection before it makes the new one.
    ASSERT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", listener.options()), 0);
    EXPECT_EQ(drain(first), "");
    const int second = listener.accept();
    ASSERT_GE(second, 0);
    EXPECT_EQ(printer.Write("ab", 2, 1000), 2);
    printer.Close();
    EXPECT_EQ(printer.state.load(), PRINTER_STATE_CLOSED);
    EXPECT_EQ(drain(second), "ab");
    ::close(first);
    ::close(second);

    // A refused connection and a text that is no address: -996, closed, and open again at once.
    int refused = 0;
    {
        Listener gone;
        refused = gone.port();
    }
    EXPECT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", "port=" + std::to_string(refused) + ",timeout=500"),
              ERROR_CONNECT_FAILED);
    EXPECT_EQ(printer.Open(PORT_TYPE_NET, "printer.local", listener.options()), ERROR_CONNECT_FAILED);
    EXPECT_EQ(printer.state.load(), PRINTER_STATE_CLOSED);
    EXPECT_FALSE(printer.port);
    EXPECT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", listener.options()), 0);
    const int third = listener.accept();
    EXPECT_GE(third, 0);
    ::close(third);
}

TEST(PrinterPortTest, CommandClearsOnlyWhatWentOut)
{
    Printer printer;
    BaseCommand command;
    command.PutText("SELFTEST\r\n", false);
    EXPECT_EQ(printer.Command(command, true), ERROR_PORT_NOT_OPEN);
    EXPECT_EQ(command.Dump().size(), 10u); // kept: the next Put appends to it

    Listener listener;
    ASSERT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", listener.options()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    BaseCommand empty;
    EXPECT_EQ(printer.Command(empty, true), 0);
    EXPECT_EQ(printer.Command(command, false), 10);
    EXPECT_EQ(command.Dump().size(), 10u);
    EXPECT_EQ(printer.Command(command, true), 10);
    EXPECT_TRUE(command.Dump().empty());
    printer.Close();
    EXPECT_EQ(drain(peer), "SELFTEST\r\nSELFTEST\r\n");
    ::close(peer);
}

// A send that runs into the send time-out returns what the kernel took so far; the rest
// must still go out while the peer keeps reading, however slowly.
TEST(PrinterPortTest, WriteSendsEverythingWhenTheKernelTakesPieces)
{
    Listener listener(4096);
    PortNet port;
    port.socketOptions = [](int fd) {
        int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    };
    ASSERT_EQ(port.Open("127.0.0.1", "port=" + std::to_string(listener.port()) + ",timeout=500"), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    std::string data(65535, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 23);
    std::string received;
    std::thread reader([&] {
        // About 20 kB a second: the write outlasts several send time-outs.
        char chunk[1024];
        while (received.size() < data.size()) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                return;
            const ssize_t n = ::read(peer, chunk, sizeof chunk);
            if (n <= 0)
                return;
            received.append(chunk, size_t(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(port.Write(data.data(), uint16_t(data.size()), 1000), int(data.size()));
    reader.join();
    port.Close();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    ::close(peer);
}

// Writing to a peer that has gone fails with -1; it must not raise SIGPIPE, whose default
// action ends the process (this case runs with that default).
TEST(PrinterPortTest, WriteToAClosedPeerFailsWithoutSigpipe)
{
    struct sigaction previous
    {};
    struct sigaction fallback
    {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &previous);

    Listener listener;
    Printer printer;
    ASSERT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", listener.options()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ::close(peer);
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = printer.Write("0123456789", 10, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, -1);
    uint8_t byte;
    EXPECT_LE(printer.Read(&byte, 1, 1000), 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

// A reply in two pieces: the plain exchange reads what has come; the exchange with an end
// test reads on to the end, or until its time is up.
TEST(PrinterPortTest, ReplyInPiecesIsReadToItsEnd)
{
    Listener listener;
    const auto complete = [](const uint8_t* data, size_t size) {
        return size >= 2 && data[size - 2] == '\r' && data[size - 1] == '\n';
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> pieces; // sent 150 ms apart, once the command has arrived
        bool withEnd;
        std::string reply;
    };
    const Case cases[] = {
        {"one_read", {"STA MAC: 01", "23\r\n"}, false, "STA MAC: 01"},
        {"to_the_line_end", {"STA MAC: 01", "23", "\r\n", "later"}, true, "STA MAC: 0123\r\n"},
        {"time_up", {"STA MAC: 01"}, true, "STA MAC: 01"},
    };
    for (const Case& c : cases) {
        Printer printer;
        ASSERT_EQ(printer.Open(PORT_TYPE_NET, "127.0.0.1", listener.options()), 0) << c.name;
        const int peer = listener.accept();
        ASSERT_GE(peer, 0) << c.name;
        std::thread server([&] {
            char command[3];
            if (::read(peer, command, sizeof command) != 3)
                return;
            for (const std::string& piece : c.pieces) {
                ::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });
        BaseCommand command;
        command.PutText("\x1b!?", false);
        std::vector<uint8_t> reply(64);
        const int n = c.withEnd
                          ? printer.CommandWaitReply(command, reply.data(), 64, 10, 1500, true, complete)
                          : printer.CommandWaitReply(command, reply.data(), 64, 10, 1500, true);
        server.join();
        ASSERT_GT(n, 0) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), size_t(n)), c.reply) << c.name;
        EXPECT_TRUE(command.Dump().empty()) << c.name;
        ::close(peer);
    }
}

} // namespace
