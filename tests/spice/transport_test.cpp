// Framing, serials, exact reads, discards, the acknowledgement window and closing, on channels wired
// to socket pairs.
#include "fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

void sleepForMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Transport : ::testing::Test {
    void SetUp() override
    {
        spice_reset();
        peer = attachPair(spice.scMain);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override
    {
        spice_reset();
        if (peer >= 0)
            close(peer);
    }
    SpiceChannel& ch = spice.scMain;
    int peer = -1;
};

TEST_F(Transport, MessageIsHeaderThenBodyWithSerialsFromZero)
{
    const uint8_t body[] = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(spice_write_msg(ch, 0x10065, body, sizeof body));  // the type keeps its low 16 bits
    ASSERT_TRUE(spice_write_msg(ch, SPICE_MSGC_PONG, body, 1));

    const Bytes want = {
        0, 0, 0, 0, 0, 0, 0, 0,  // serial 0
        0x65, 0x00,              // type
        3, 0, 0, 0,              // size
        0, 0, 0, 0,              // sub_list
        0xAA, 0xBB, 0xCC,        // body
        1, 0, 0, 0, 0, 0, 0, 0,  // serial 1
        3, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        0xAA};
    Bytes got(want.size());
    ASSERT_TRUE(readFull(peer, got.data(), got.size()));
    EXPECT_EQ(got, want);
    EXPECT_FALSE(pending(peer));
}

TEST_F(Transport, FailedHeaderSendUsesUpItsSerial)
{
    const uint8_t body[] = {1};
    ch.connected = false;
    StderrCapture cap;
    EXPECT_FALSE(spice_write_msg(ch, SPICE_MSGC_ACK, body, 1));
    EXPECT_TRUE(hasChain(diagLines(cap.text()), {"E spice_write | not connected",
                                                 "E spice_write_msg | failed to write message header"}))
        << cap.text();
    EXPECT_FALSE(pending(peer));  // nothing reached the socket

    ch.connected = true;
    ASSERT_TRUE(spice_write_msg(ch, SPICE_MSGC_ACK, body, 1));
    Msg m;
    ASSERT_TRUE(readMsg(peer, m));
    EXPECT_EQ(m.serial, 1u);
}

TEST_F(Transport, WriteRefusesBadArguments)
{
    StderrCapture cap;
    EXPECT_EQ(spice_write(ch, nullptr, 4), -1);
    ch.connected = false;
    EXPECT_EQ(spice_write(ch, "abcd", 4), -1);
    EXPECT_EQ(diagLines(cap.text()), (std::vector<std::string>{"E spice_write | invalid buffer argument supplied",
                                                                "E spice_write | not connected"}));
    ch.connected = true;
    EXPECT_FALSE(pending(peer));
}

TEST_F(Transport, SendToClosedPeerFailsWithoutSignal)
{
    close(peer);
    peer = -1;
    // A SIGPIPE would end this test program here.
    StderrCapture cap;
    const uint8_t body[4] = {};
    EXPECT_FALSE(spice_write_msg(ch, SPICE_MSGC_INPUTS_KEY_DOWN, body, sizeof body));
    EXPECT_TRUE(hasChain(diagLines(cap.text()), {"W spice_write | incomplete write",
                                                 "E spice_write_msg | failed to write message header"}))
        << cap.text();
}

// A peer that stops reading: each send gives up after the time-out, and once part of a message is
// in the stream the stream is ended so that no later message is read as its rest.
TEST_F(Transport, StalledPeerEndsTheSendAndTheStream)
{
    spice.timeoutMs = 200;
    int small = 4096;
    setsockopt(ch.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    static uint8_t big[256 * 1024];
    StderrCapture cap;
    EXPECT_FALSE(spice_write_msg(ch, SPICE_MSGC_INPUTS_KEY_DOWN, big, sizeof big));
    EXPECT_TRUE(hasChain(diagLines(cap.text()), {"W spice_write | incomplete write",
                                                 "E spice_write_msg | failed to write message body"}))
        << cap.text();

    // The lock was given back: another sender gets through to a failure of its own at once.
    const uint8_t key[4] = {0x1E};
    EXPECT_FALSE(spice_write_msg(ch, SPICE_MSGC_INPUTS_KEY_DOWN, key, sizeof key));

    // The reader finds the header and part of the body, then the end of the stream.
    Msg m;
    EXPECT_FALSE(readMsg(peer, m));
    char c;
    EXPECT_EQ(read(peer, &c, 1), 0);
}

// A stop request ends every wait of the client at once, long before its 10 s time-out: a read from
// a silent peer, a send to a peer that does not read, a protocol step, a connect nobody completes.
TEST_F(Transport, StopEndsEveryWait)
{
    uint16_t port = 0;
    int full = listenLoopback(port, 0);
    ASSERT_GE(full, 0);
    std::vector<int> fillers;  // fill the accept queue so that the next connect waits
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    sleepForMs(100);

    static uint8_t big[4 << 20];
    struct Case {
        const char* what;
        std::function<bool()> wait;
        bool result;
        const char* line;  // the first line it prints, if any
    } cases[] = {
        {"read", [&] { uint8_t b[18]; return spice_read(ch, b, sizeof b); }, false,
         "E spice_read | stopped with 0 of 18 bytes read"},
        {"send", [&] { return spice_write_msg(ch, SPICE_MSGC_INPUTS_KEY_DOWN, big, sizeof big); }, false,
         "W spice_write | incomplete write"},
        {"protocol step", [&] { return spice_process(); }, true, nullptr},
        {"connect", [&] { spice.addr = addr; return spice_connect_channel(spice.scInputs); }, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spice_clear_stop();
        std::chrono::steady_clock::time_point stoppedAt;
        std::thread stopper([&] {
            sleepForMs(200);
            stoppedAt = std::chrono::steady_clock::now();
            spice_request_stop();
        });
        StderrCapture cap;
        bool result = c.wait();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
        stopper.join();
        EXPECT_EQ(result, c.result) << cap.text();
        EXPECT_LT(took.count(), 1000);
        printf("%s: ended %lld ms after the stop request\n", c.what, (long long)took.count());
        std::vector<std::string> lines = diagLines(cap.text());
        if (c.line) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], c.line);
        }
        // Once stopped, the next wait does not begin.
        auto again = std::chrono::steady_clock::now();
        uint8_t b[4];
        EXPECT_FALSE(spice_read(ch, b, sizeof b));
        EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(100));
        if (std::string(c.what) == "send")  // the cut stream: the next case reads a fresh pair
            peer = (close(peer), spice_reset(), attachPair(spice.scMain));
    }
    for (int fd : fillers)
        close(fd);
    close(full);
}

TEST_F(Transport, ReadCompletesMessageDeliveredInPieces)
{
    const Bytes msg = frame(SPICE_MSG_PING, Bytes(12, 7));
    std::thread server([&] {
        writeFull(peer, msg.data(), 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeFull(peer, msg.data() + 10, msg.size() - 10);
    });
    uint8_t got[30] = {};
    EXPECT_TRUE(spice_read(ch, got, sizeof got));
    server.join();
    EXPECT_EQ(Bytes(got, got + sizeof got), msg);
}

TEST_F(Transport, ReadFailures)
{
    uint8_t buf[18];
    {
        StderrCapture cap;
        EXPECT_TRUE(spice_read(ch, buf, 0));  // the link reads 0 bytes of capabilities this way
        EXPECT_FALSE(spice_read(ch, nullptr, 4));
        EXPECT_EQ(diagLines(cap.text()), std::vector<std::string>{"E spice_read | invalid buffer argument supplied"});
    }
    {
        spice.timeoutMs = 200;
        writeFull(peer, buf, 5);
        StderrCapture cap;
        EXPECT_FALSE(spice_read(ch, buf, 18));
        EXPECT_EQ(diagLines(cap.text()), std::vector<std::string>{"E spice_read | timed out with 5 of 18 bytes read"});
        spice.timeoutMs = 10000;
    }
    {
        writeFull(peer, buf, 10);
        close(peer);
        peer = -1;
        StderrCapture cap;
        EXPECT_FALSE(spice_read(ch, buf, 18));
        EXPECT_EQ(diagLines(cap.text()), std::vector<std::string>{"E spice_read | end of stream after 10 of 18 bytes"});
        EXPECT_TRUE(ch.connected);  // closing is the caller's decision
    }
    {
        ch.connected = false;
        StderrCapture cap;
        EXPECT_FALSE(spice_read(ch, buf, 18));
        EXPECT_EQ(diagLines(cap.text()), std::vector<std::string>{"E spice_read | not connected"});
        ch.connected = true;
    }
}

TEST_F(Transport, DiscardDropsExactlyItsCount)
{
    Bytes data(20000, 0x55);
    data.push_back(0x99);
    std::thread server([&] { writeFull(peer, data.data(), data.size()); });
    EXPECT_TRUE(spice_discard(ch, 0));
    EXPECT_TRUE(spice_discard(ch, 20000));
    server.join();
    uint8_t next = 0;
    ASSERT_TRUE(spice_read(ch, &next, 1));
    EXPECT_EQ(next, 0x99);

    writeFull(peer, data.data(), 9000);
    close(peer);
    peer = -1;
    StderrCapture cap;
    EXPECT_FALSE(spice_discard(ch, 9001));
    EXPECT_EQ(cap.text(), "");
}

// A server that sends one byte at a time, each well within the time-out, must not hold a read or a
// discard for longer than the time-out as a whole.
TEST_F(Transport, TricklingServerIsCutOffAtTheTimeOut)
{
    struct Case {
        const char* name;
        bool discard;
        size_t size;
    };
    const Case cases[] = {{"read of a header", false, 18}, {"discard of a ping's extra bytes", true, 256000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spice.timeoutMs = 400;
        std::atomic<bool> stop{false};
        std::thread server([&] {
            const uint8_t b = 0x42;
            while (!stop && write(peer, &b, 1) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
        });
        std::vector<uint8_t> buf(c.size);
        StderrCapture cap;
        auto start = std::chrono::steady_clock::now();
        bool ok = c.discard ? spice_discard(ch, c.size) : spice_read(ch, buf.data(), c.size);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        stop = true;
        server.join();
        EXPECT_FALSE(ok);
        EXPECT_GE(took.count(), 380);
        EXPECT_LT(took.count(), 5000) << "the deadline covers the whole call, not each read";
        std::vector<std::string> lines = diagLines(cap.text());
        if (c.discard) {
            EXPECT_TRUE(lines.empty()) << cap.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << cap.text();
            EXPECT_EQ(lines[0].rfind("E spice_read | timed out with ", 0), 0u) << lines[0];
        }
        // drain what the trickle left behind before the next case
        uint8_t junk[256];
        while (recv(ch.socket, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
    }
}

// Counts the acknowledgements the peer got after each of `messages` received messages.
std::vector<int> acksAfter(SpiceChannel& ch, int peer, int messages)
{
    std::vector<int> at;
    for (int i = 1; i <= messages; i++) {
        EXPECT_TRUE(spice_process_ack(ch));
        if (pending(peer)) {
            Msg m;
            EXPECT_TRUE(readMsg(peer, m));
            EXPECT_EQ(m.type, SPICE_MSGC_ACK);
            EXPECT_EQ(m.body, Bytes{0});
            at.push_back(i);
        }
    }
    return at;
}

TEST_F(Transport, AcknowledgementWindow)
{
    // Window 0: nothing counted, nothing sent.
    EXPECT_EQ(acksAfter(ch, peer, 5), std::vector<int>{});
    EXPECT_EQ(ch.ackCount, 0u);

    // Window 3 set by a SET_ACK, which is itself message 1 of the count (message 0 after it).
    ch.ackFrequency = 3;
    EXPECT_EQ(acksAfter(ch, peer, 12), (std::vector<int>{4, 8, 12}));
}

TEST_F(Transport, AcknowledgementOnTheWire)
{
    ch.serial = 5;
    ch.ackFrequency = 1;
    ch.ackCount = 1;
    ASSERT_TRUE(spice_process_ack(ch));
    const Bytes want = {5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes got(want.size());
    ASSERT_TRUE(readFull(peer, got.data(), got.size()));
    EXPECT_EQ(got, want);
}

// A later SET_ACK with a window below the count already reached starts the count again, so the
// acknowledgements keep flowing instead of waiting for the 32-bit count to wrap.
TEST_F(Transport, SmallerWindowRestartsTheCount)
{
    ch.ackFrequency = 10;
    EXPECT_EQ(acksAfter(ch, peer, 7), std::vector<int>{});
    ch.ackFrequency = 3;  // the second SET_ACK, counted first below
    EXPECT_EQ(acksAfter(ch, peer, 9), (std::vector<int>{4, 8}));

    // A window equal to the count reached is met by the next message.
    ch.ackFrequency = 10;
    ch.ackCount = 2;
    ch.ackFrequency = 2;
    EXPECT_EQ(acksAfter(ch, peer, 1), std::vector<int>{1});
}

TEST_F(Transport, DisconnectClosesOnlyAConnectedChannel)
{
    int fd = ch.socket;
    spice_disconnect_channel(ch);
    EXPECT_FALSE(ch.connected);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(ch.socket, fd);  // the number stays

    // Not connected: the number it holds belongs to someone else now and is left alone.
    int other = dup(peer);
    ch.socket = other;
    spice_disconnect_channel(ch);
    EXPECT_FALSE(ch.connected);
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
}

// Two senders on one channel: every header is followed by its own body, and serials leave in order.
TEST_F(Transport, SendersDoNotInterleave)
{
    constexpr int perThread = 2000;
    auto sender = [&](uint8_t tag) {
        uint8_t body[11];
        memset(body, tag, sizeof body);
        for (int i = 0; i < perThread; i++)
            spice_write_msg(ch, SPICE_MSGC_INPUTS_MOUSE_POSITION, body, sizeof body);
    };
    std::thread a(sender, 0xA1), b(sender, 0xB2);
    uint64_t expectSerial = 0;
    int counts[2] = {};
    for (int i = 0; i < 2 * perThread; i++) {
        Msg m;
        ASSERT_TRUE(readMsg(peer, m));
        ASSERT_EQ(m.serial, expectSerial++);
        ASSERT_EQ(m.size, 11u);
        ASSERT_TRUE(m.body == Bytes(11, 0xA1) || m.body == Bytes(11, 0xB2));
        counts[m.body[0] == 0xA1 ? 0 : 1]++;
    }
    a.join();
    b.join();
    EXPECT_EQ(counts[0], perThread);
    EXPECT_EQ(counts[1], perThread);
}

// The protocol thread closes the channel while the input thread sends: the close waits for the
// message in flight, so the stream ends on a message boundary and later sends fail cleanly.
TEST_F(Transport, CloseWaitsForTheMessageInFlight)
{
    std::atomic<int> sent{0}, got{0};
    std::atomic<bool> whole{true};
    std::thread server([&] {  // keeps reading, so that no send blocks on a full buffer
        Msg m;
        while (readMsg(peer, m, 5000)) {
            if (m.serial != (uint64_t)got.load() || m.body.size() != 11)
                whole = false;
            got++;
        }
    });
    std::thread input([&] {
        uint8_t body[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        while (spice_write_msg(ch, SPICE_MSGC_INPUTS_MOUSE_POSITION, body, sizeof body))
            sent++;
    });
    while (got < 100)
        std::this_thread::yield();
    {
        StderrCapture cap;  // the sender's last, refused message prints its lines here
        spice_disconnect_channel(ch);
        input.join();
    }
    server.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(got.load(), sent.load());
    char c;
    EXPECT_EQ(read(peer, &c, 1), 0);  // nothing after the last whole message
}

}  // namespace
