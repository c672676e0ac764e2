// The link handshake against a scripted server on a loopback port: the bytes the client sends, the
// password as the server decrypts it, and every way a server can break the link.
#include "fixture.h"
#include "keys.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

const char* const kPassword = "Zebra-Quartz-91";

// A listener on a free port and a client record pointed at it. link() runs one handshake and
// leaves its results in seen, output and lines; serverFd is the server's end, or -1 if serveLink
// closed it. A test that links more than once must close serverFd between links, since link()
// overwrites it and TearDown closes only the last one.
struct Link : ::testing::Test {
    void SetUp() override
    {
        spice_reset();
        listenFd = listenLoopback(port);
        ASSERT_GE(listenFd, 0);
        pointAt(port);
        strcpy(spice.password, kPassword);
    }
    void TearDown() override
    {
        spice_reset();
        if (serverFd >= 0)
            close(serverFd);
        if (listenFd >= 0)
            close(listenFd);
    }
    static void pointAt(uint16_t p)
    {
        spice.addr.sin_family = AF_INET;
        spice.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        spice.addr.sin_port = htons(p);
    }
    // Links `ch` against `script`; keeps the lines printed and what the server saw.
    bool link(SpiceChannel& ch, const LinkScript& script)
    {
        // The client blocks until the server answers, so the two cannot share a thread. serveLink
        // stops waiting for a connection after 15 s, so join() returns even if the client never
        // connects.
        std::thread server([&] { serverFd = serveLink(listenFd, script, seen); });
        bool ok;
        {
            StderrCapture cap;
            ok = spice_connect_channel(ch);
            // Once joined, the other thread no longer writes serverFd and seen, so the caller can
            // read them.
            server.join();
            output = cap.text();
        }
        lines = diagLines(output);
        return ok;
    }

    int listenFd = -1;
    int serverFd = -1;
    uint16_t port = 0;
    LinkSeen seen;
    std::string output;
    std::vector<std::string> lines;
};

TEST_F(Link, MainChannelSendsThe34Bytes)
{
    ASSERT_TRUE(link(spice.scMain, LinkScript{})) << output;
    const Bytes want = {
        0x52, 0x45, 0x44, 0x51,  // "REDQ"
        2, 0, 0, 0,              // major version
        2, 0, 0, 0,              // minor version
        0x12, 0, 0, 0,           // size of the link message: 18
        0, 0, 0, 0,              // connection_id: no session yet
        1,                       // channel_type: main
        0,                       // channel_id
        0, 0, 0, 0,              // num_common_caps
        0, 0, 0, 0,              // num_channel_caps
        0x12, 0, 0, 0};          // caps_offset
    EXPECT_EQ(seen.client, want);
    EXPECT_TRUE(spice.scMain.connected);
    EXPECT_FALSE(spice.scMain.initDone);
    EXPECT_EQ(output, "");
}

TEST_F(Link, InputsChannelCarriesTheSessionId)
{
    // Four different bytes show the order: 0x12345678 goes out as 78 56 34 12, followed by channel
    // type 3.
    spice.sessionID = 0x12345678;
    ASSERT_TRUE(link(spice.scInputs, LinkScript{})) << output;
    ASSERT_EQ(seen.client.size(), 34u);
    const Bytes mess(seen.client.begin() + 16, seen.client.end());
    EXPECT_EQ(mess, (Bytes{0x78, 0x56, 0x34, 0x12, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0, 0}));
}

TEST_F(Link, ResetsTheChannelCounters)
{
    // These are not zero, so the zeros checked below must come from connecting and not from the
    // reset record.
    spice.scMain.initDone = true;
    spice.scMain.serial = 9;
    spice.scMain.ackCount = 4;
    spice.scMain.ackFrequency = 7;
    ASSERT_TRUE(link(spice.scMain, LinkScript{})) << output;
    EXPECT_FALSE(spice.scMain.initDone);
    EXPECT_EQ(spice.scMain.serial, 0u);
    EXPECT_EQ(spice.scMain.ackCount, 0u);
    EXPECT_EQ(spice.scMain.ackFrequency, 0u);
}

TEST_F(Link, PasswordDecryptsToTextAndNul)
{
    const std::string passwords[] = {kPassword, "", std::string(31, 'p')};
    for (const std::string& pw : passwords) {
        SCOPED_TRACE("password of " + std::to_string(pw.size()) + " characters");
        // memcpy brings no NUL, so the cleared buffer supplies it. Clearing also removes the tail
        // of a longer password set before.
        memset(spice.password, 0, sizeof spice.password);
        memcpy(spice.password, pw.data(), pw.size());
        seen = LinkSeen{};
        ASSERT_TRUE(link(spice.scMain, LinkScript{})) << output;
        EXPECT_EQ(seen.encrypted.size(), 128u);  // the modulus size, even for the empty password
        ASSERT_TRUE(seen.decrypted);
        Bytes want(pw.begin(), pw.end());
        want.push_back(0);
        EXPECT_EQ(seen.password, want);
        spice_disconnect_channel(spice.scMain);
        close(serverFd);
        serverFd = -1;
    }
}

struct Accepted {
    const char* what;
    LinkScript script;
};

TEST_F(Link, AcceptsWhatTheProtocolAllows)
{
    // Each script changes only the fields it names and keeps the defaults of a working server for
    // the rest. The split points fall inside the two structures: after 10 of the header's 16
    // bytes, and after 90 of the reply's 178. At the bound the server really sends 1024 + 1024 =
    // 2048 words, below serveLink's own limit of 4096.
    const Accepted cases[] = {
        {"minor version 1", {.minor = 1}},
        {"minor version 3", {.minor = 3}},
        {"size above the reply", {.size = 4096}},
        {"capability words", {.commonCaps = 2, .channelCaps = 1}},
        {"capability counts at the bound", {.commonCaps = 1024, .channelCaps = 1024}},
        {"header in two pieces", {.splitAt = 10}},
        {"reply in two pieces", {.splitAt = 16 + 90}},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        seen = LinkSeen{};
        EXPECT_TRUE(link(spice.scMain, c.script)) << output;
        EXPECT_TRUE(seen.decrypted);
        spice_disconnect_channel(spice.scMain);
        if (serverFd >= 0)
            close(serverFd);
        serverFd = -1;
    }
}

// A script that breaks the link, with the diagnostic lines it must cause, innermost function
// first. The silent server has a shorter timeoutMs because that case has to wait the whole time
// out.
struct Refused {
    const char* what;
    LinkScript script;
    std::vector<std::string> chain;
    unsigned timeoutMs = 10000;
};

TEST_F(Link, RefusesABrokenServer)
{
    // The reply takes 178 bytes, so size 177 is one short, and 16 + 178 + 4 bytes deliver only 4
    // of the 12 that three capability words need. The count 0x40000001 times 4 would wrap to 4 in
    // 32 bits, so the count itself has to be refused. A 512-bit key gives 64-byte blocks, of which
    // OAEP with SHA-1 uses 42 and leaves 22; the password set below needs 32 with its NUL.
    const Refused cases[] = {
        {"short header",
         {.responseBytes = 10},
         {"E spice_read | end of stream after 10 of 16 bytes",
          "E spice_connect_channel | failed to read SpiceLinkHeader"}},
        {"silent server",
         {.silent = true},
         {"E spice_read | timed out with 0 of 16 bytes read",
          "E spice_connect_channel | failed to read SpiceLinkHeader"},
         300},
        {"wrong magic", {.magic = 0x51444553}, {"E spice_connect_channel | invalid or unsupported protocol version"}},
        {"major version 1", {.major = 1}, {"E spice_connect_channel | invalid or unsupported protocol version"}},
        {"major version 3", {.major = 3}, {"E spice_connect_channel | invalid or unsupported protocol version"}},
        {"size 177", {.size = 177}, {"E spice_connect_channel | reported data size too small"}},
        {"reply cut",
         {.responseBytes = 16 + 100},
         {"E spice_read | end of stream after 100 of 178 bytes",
          "E spice_connect_channel | failed to read SpiceLinkReply"}},
        {"reply error", {.error = SPICE_LINK_ERR_VERSION_MISMATCH}, {"E spice_connect_channel | server replied with error 4"}},
        {"huge common capability count",
         {.commonCaps = 0xFFFFFFFF},
         {"E spice_connect_channel | server lists 4294967295 common and 0 channel capability words, more than 1024 each"}},
        {"huge channel capability count",
         {.channelCaps = 0x40000001},
         {"E spice_connect_channel | server lists 0 common and 1073741825 channel capability words, more than 1024 each"}},
        {"capability words missing",
         {.commonCaps = 3, .responseBytes = 16 + 178 + 4},
         {"E spice_read | end of stream after 4 of 12 bytes", "E spice_connect_channel | failed to read capability words"}},
        {"key garbage",
         {.key = Bytes(162, 0x42)},
         {"E spice_connect_channel | server key does not decode as a public key"}},
        {"key all zeros", {.key = Bytes(162, 0)}, {"E spice_connect_channel | server key does not decode as a public key"}},
        {"key not RSA", {.key = ecKeyDer()}, {"E spice_connect_channel | server key is not an RSA key"}},
        {"key too small for the password", {.key = rsaKeyDer(512)}, {"E spice_connect_channel | rsa public encrypt failed"}},
        {"link result 7", {.result = SPICE_LINK_ERR_PERMISSION_DENIED}, {"E spice_connect_channel | connect code error 7"}},
        {"link result cut",
         {.resultBytes = 2},
         {"E spice_read | end of stream after 2 of 4 bytes", "E spice_connect_channel | failed to read SpiceLinkResult"}},
    };
    // Long enough that the small key cannot take it with its NUL.
    strcpy(spice.password, "Zebra-Quartz-91-Zebra-Quartz-91");
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        seen = LinkSeen{};
        // Set for each case, so that the silent server's 300 ms does not carry over to the next.
        spice.timeoutMs = c.timeoutMs;
        // Both ends of the link live in this process, so the server's end must be closed before
        // each of the two counts.
        int before = openDescriptors();
        EXPECT_FALSE(link(spice.scMain, c.script));
        EXPECT_TRUE(hasChain(lines, c.chain)) << output;
        // Together with the chain check, an equal count means that no other diagnostic line was
        // printed.
        EXPECT_EQ(lines.size(), c.chain.size()) << output;
        EXPECT_FALSE(spice.scMain.connected);
        // Searches the raw output, so the password is found even in text that diagLines drops.
        EXPECT_EQ(output.find("Zebra"), std::string::npos);
        if (serverFd >= 0)
            close(serverFd);
        serverFd = -1;
        EXPECT_EQ(openDescriptors(), before);  // the client's socket is closed
    }
}

TEST_F(Link, RefusedConnection)
{
    close(listenFd);
    // Keeps TearDown from closing the same number again, which might belong to another descriptor
    // by then.
    listenFd = -1;
    StderrCapture cap;
    // Counted after the capture has opened its own descriptors, so they appear in both counts.
    int before = openDescriptors();
    EXPECT_FALSE(spice_connect_channel(spice.scMain));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(spice.scMain.connected);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(diagLines(cap.text()), (std::vector<std::string>{
                                         "E spice_tcp_connect | connect to " + where + ": Connection refused",
                                         "E spice_connect_channel | socket connect failure"}));
}

// A listener whose accept queue is full drops the handshake: the connect waits and gives up.
TEST_F(Link, ConnectTimesOut)
{
    close(listenFd);
    // No one accepts on this listener, so connections stay in its queue, which backlog 0 keeps
    // short. Its port is new, so the client's address has to be set again.
    listenFd = listenLoopback(port, 0);
    pointAt(port);
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux the send timeout also bounds a blocking connect: 200 ms without an answer is
        // taken as a full queue.
        timeval limit{0, 200 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Stored before connecting, so the socket that times out is closed too. All of them stay
        // open until the client has given up, to keep the queue full.
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&spice.addr), sizeof spice.addr) != 0)
            break;  // the queue is full
    }

    spice.timeoutMs = 300;
    StderrCapture cap;
    EXPECT_FALSE(spice_connect_channel(spice.scMain));
    EXPECT_FALSE(spice.scMain.connected);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(diagLines(cap.text()),
              (std::vector<std::string>{"E spice_tcp_connect | connect to " + where + " timed out after 300 ms",
                                        "E spice_connect_channel | socket connect failure"}));
    for (int fd : fillers)
        close(fd);
}

}  // namespace
