// A hostile SPICE server, scripted byte for byte: every message the client reads cut short, huge
// sizes, a notification without its NUL or with a huge length, a ping of 256,000 extra bytes, link
// answers cut short, a link result of "REDQ", garbage keys, and messages in the wrong order. Each case
// gives its diagnostic lines and either ends the step (the session then ends) or lets the session go on;
// going on is proven by a ping sent right behind the case, which must come back as its pong: the
// client read exactly the case's bytes, no more and no fewer.
#include "fixture.h"
#include "keys.h"

#include "spice/messages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

const char* const kPassword = "Quartz-Zebra-19";

// A ping whose timestamp differs in every byte, so that a pong with its bytes moved shows.
Bytes ping(uint32_t id, size_t extra = 0)
{
    return pingBody(id, 0x0102030405060708ull ^ id, extra);
}

// ---- the table ----

enum Stage {
    MAIN_LINKED,      // the main channel waits for its init
    INPUTS_LINKED,    // both linked, the inputs channel waits for its init
    BOTH_INITIALISED, // both channels had their init
};

enum Channel { MAIN, INPUTS };
enum Outcome { GOES_ON, ENDS };

struct ServerCase {
    std::string what;
    Stage stage;
    Channel channel;
    Bytes bytes;            // what the server sends on the channel
    bool closeAfter;        // then ends its side of the stream
    Outcome want;
    std::vector<std::string> chain;  // diagnostic lines, a contiguous run among those printed
};

std::string readerOf(Channel c)
{
    return c == MAIN ? "spice_on_main_channel_read" : "spice_on_inputs_channel_read";
}

std::string stepLine(Channel c)
{
    return c == MAIN ? "E spice_process | failed to perform read on main channel"
                     : "E spice_process | failed to perform read on inputs channel";
}

std::string eos(size_t got, size_t of)
{
    return "E spice_read | end of stream after " + std::to_string(got) + " of " + std::to_string(of) + " bytes";
}

std::vector<ServerCase> serverCases()
{
    std::vector<ServerCase> c;

    // Every message type cut short: in its header, and in its body.
    struct Body {
        const char* name;
        uint16_t type;
        Bytes body;
        Stage stage;
        Channel channel;
    } bodies[] = {
        {"SET_ACK", SPICE_MSG_SET_ACK, setAckBody(1, 4), BOTH_INITIALISED, MAIN},
        {"PING", SPICE_MSG_PING, ping(1), BOTH_INITIALISED, INPUTS},
        {"NOTIFY", SPICE_MSG_NOTIFY, notifyBody("abc"), BOTH_INITIALISED, MAIN},
        {"MAIN_INIT", SPICE_MSG_MAIN_INIT, mainInitBody(), MAIN_LINKED, MAIN},
        {"INPUTS_INIT", SPICE_MSG_INPUTS_INIT, twoBytes(0), INPUTS_LINKED, INPUTS},
        {"INPUTS_KEY_MODIFIERS", SPICE_MSG_INPUTS_KEY_MODIFIERS, twoBytes(7), BOTH_INITIALISED, INPUTS},
    };
    for (const Body& b : bodies) {
        Bytes whole = frame(b.type, b.body);
        c.push_back({std::string(b.name) + " header cut after 11 bytes", b.stage, b.channel, cut(whole, 11), true, ENDS,
                     {eos(11, 18), "E spice_on_common_read | read failure", "E " + readerOf(b.channel) + " | read failure",
                      stepLine(b.channel)}});
        size_t keep = 18 + b.body.size() / 2;
        std::vector<std::string> chain = {eos(b.body.size() / 2, b.body.size())};
        // A body the common reader asked for is reported by the channel's reader; the main init's and
        // the inputs channel's own bodies only by the step.
        bool common = b.type == SPICE_MSG_SET_ACK || b.type == SPICE_MSG_PING || b.type == SPICE_MSG_NOTIFY;
        if (common)
            chain.push_back("E " + readerOf(b.channel) + " | read failure");
        chain.push_back(stepLine(b.channel));
        c.push_back({std::string(b.name) + " body cut in half", b.stage, b.channel, cut(whole, keep), true, ENDS, chain});
    }
    c.push_back({"NOTIFY text cut short", BOTH_INITIALISED, INPUTS,
                 cut(frame(SPICE_MSG_NOTIFY, notifyBody("twenty characters...")), 18 + 24 + 5), true, ENDS,
                 {eos(24 + 5, 24 + 21), "E spice_on_inputs_channel_read | read failure", stepLine(INPUTS)}});
    c.push_back({"an unknown message's body cut short: dropped, then the stream ends", BOTH_INITIALISED, MAIN,
                 cut(frame(4242, Bytes(100, 0x33)), 18 + 40), true, ENDS,
                 {"W spice_on_main_channel_read | main channel unhandled message type 4242", eos(0, 18),
                  "E spice_on_common_read | read failure", "E spice_on_main_channel_read | read failure",
                  stepLine(MAIN)}});

    // Every record the client parses, in a body longer and in one shorter than the record. Longer: the
    // record's fields are used, the rest dropped, and the ping behind it is answered. Shorter: the
    // session ends with the type's line, and the short message is not answered.
    struct Framed {
        const char* name;
        uint16_t type;
        Bytes record;
        Stage stage;
        Channel channel;
        const char* goesOnLine;  // what the longer one prints, if anything
    } framed[] = {
        {"SET_ACK", SPICE_MSG_SET_ACK, setAckBody(1, 0), BOTH_INITIALISED, MAIN, "I spice_on_common_read | SPICE_MSG_SET_ACK"},
        {"PING", SPICE_MSG_PING, ping(7), BOTH_INITIALISED, INPUTS, nullptr},
        {"NOTIFY", SPICE_MSG_NOTIFY, notifyRecord(0), BOTH_INITIALISED, MAIN, nullptr},
        {"MAIN_INIT", SPICE_MSG_MAIN_INIT, mainInitBody(), MAIN_LINKED, MAIN, nullptr},
        {"INPUTS_INIT", SPICE_MSG_INPUTS_INIT, twoBytes(0), INPUTS_LINKED, INPUTS, nullptr},
        {"INPUTS_KEY_MODIFIERS", SPICE_MSG_INPUTS_KEY_MODIFIERS, twoBytes(7), BOTH_INITIALISED, INPUTS, nullptr},
        {"INPUTS_MOUSE_MOTION_ACK", SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {}, BOTH_INITIALISED, INPUTS, nullptr},
    };
    for (const Framed& f : framed) {
        // A NOTIFY's text follows its record: an empty text and its NUL, then the extra bytes.
        Bytes longer = f.type == SPICE_MSG_NOTIFY ? cat(f.record, Bytes{0}) : f.record;
        longer.resize(longer.size() + 12, 0xAB);
        std::vector<std::string> chain;
        if (f.goesOnLine)
            chain.push_back(f.goesOnLine);
        // The main init links the inputs channel; the case's ping is what shows the stream in step.
        if (f.type != SPICE_MSG_MAIN_INIT)
            c.push_back({std::string(f.name) + " with 12 bytes more than its record", f.stage, f.channel,
                         frame(f.type, longer), false, GOES_ON, chain});
        if (f.record.empty())
            continue;
        Bytes shorter(f.record.begin(), f.record.end() - 1);
        std::string line = "E spice_handle | message type " + std::to_string(f.type) + " (SPICE_MSG_" + f.name + ") of " +
                           std::to_string(shorter.size()) + " bytes is shorter than its " +
                           std::to_string(f.record.size()) + "-byte record";
        bool common = f.type == SPICE_MSG_SET_ACK || f.type == SPICE_MSG_PING || f.type == SPICE_MSG_NOTIFY;
        std::vector<std::string> ends = {line};
        if (common)
            ends.push_back("E " + readerOf(f.channel) + " | read failure");
        ends.push_back(stepLine(f.channel));
        // The ping behind the short message must stay unanswered, as must the short message itself.
        c.push_back({std::string(f.name) + " one byte shorter than its record", f.stage, f.channel,
                     cat(frame(f.type, shorter), frame(SPICE_MSG_PING, ping(77))), false, ENDS, ends});
    }

    // Huge sizes.
    c.push_back({"PING whose size is 0xFFFFFFFF", BOTH_INITIALISED, MAIN,
                 frameSized(SPICE_MSG_PING, 0xFFFFFFFFu, ping(2, 64)), true, ENDS,
                 {"E spice_on_common_read | failed discarding enough bytes from the ping packet",
                  "E spice_on_main_channel_read | read failure", stepLine(MAIN)}});
    c.push_back({"PING shorter than its own record", BOTH_INITIALISED, MAIN, frameSized(SPICE_MSG_PING, 4, Bytes(4, 1)),
                 false, ENDS,
                 {"E spice_handle | message type 4 (SPICE_MSG_PING) of 4 bytes is shorter than its 12-byte record",
                  "E spice_on_main_channel_read | read failure", stepLine(MAIN)}});
    c.push_back({"PING with 256,000 extra bytes", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_PING, ping(3, 256000)),
                 false, GOES_ON, {}});
    c.push_back({"an unknown message of 1 MiB, sent whole", BOTH_INITIALISED, INPUTS, frame(5151, Bytes(1 << 20, 0x5A)),
                 false, GOES_ON, {"W spice_on_inputs_channel_read | inputs channel unhandled message type 5151"}});
    c.push_back({"an unknown message claiming 0xFFFFFFF0 bytes", BOTH_INITIALISED, MAIN,
                 frameSized(4243, 0xFFFFFFF0u, Bytes(64, 1)), true, ENDS,
                 {"W spice_on_main_channel_read | main channel unhandled message type 4243", eos(0, 18)}});
    // The body is the record alone: the text is dropped with it, and what follows is read as the next
    // message (here the end of the stream).
    c.push_back({"NOTIFY claiming 4 GiB of text in a body of its record alone", BOTH_INITIALISED, MAIN,
                 frame(SPICE_MSG_NOTIFY, notifyRecord(0xFFFFFFFFu)), true, ENDS,
                 {"W spice_on_common_read | notification text of 4294967295 bytes dropped, more than 4096", eos(0, 18),
                  "E spice_on_common_read | read failure", "E spice_on_main_channel_read | read failure",
                  stepLine(MAIN)}});
    c.push_back({"NOTIFY of 4097 bytes, sent whole: dropped", BOTH_INITIALISED, MAIN,
                 frame(SPICE_MSG_NOTIFY, notifyBody(std::string(4097, 'n'))), false, GOES_ON,
                 {"W spice_on_common_read | notification text of 4097 bytes dropped, more than 4096"}});
    c.push_back({"NOTIFY without its NUL", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_NOTIFY, notifyBody("no end", 'X')),
                 false, GOES_ON, {"I spice_on_common_read | notify message: no end"}});
    c.push_back({"NOTIFY whose text holds a NUL, line breaks and an escape", BOTH_INITIALISED, INPUTS,
                 frame(SPICE_MSG_NOTIFY, notifyBody(std::string("a\nb\x1b[2Jc\0hidden", 14))), false, GOES_ON,
                 {"I spice_on_common_read | notify message: a?b?[2Jc"}});
    c.push_back({"NOTIFY of length 0", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_NOTIFY, notifyBody("")), false, GOES_ON,
                 {"I spice_on_common_read | notify message: "}});

    // Messages in the wrong order.
    c.push_back({"SET_ACK before the main init", MAIN_LINKED, MAIN, frame(SPICE_MSG_SET_ACK, setAckBody(1, 1)), false,
                 ENDS,
                 {"E spice_on_main_channel_read | expected main init message but got type 3", stepLine(MAIN)}});
    c.push_back({"INPUTS_INIT on the main channel before its init", MAIN_LINKED, MAIN,
                 frame(SPICE_MSG_INPUTS_INIT, twoBytes(0)), false, ENDS,
                 {"E spice_on_main_channel_read | expected main init message but got type 101", stepLine(MAIN)}});
    c.push_back({"a second MAIN_INIT", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_MAIN_INIT, mainInitBody(9)), false,
                 GOES_ON, {"W spice_on_main_channel_read | main channel unhandled message type 103"}});
    c.push_back({"a second INPUTS_INIT", BOTH_INITIALISED, INPUTS, frame(SPICE_MSG_INPUTS_INIT, twoBytes(0)), false,
                 ENDS, {"E spice_on_inputs_channel_read | input init message already done", stepLine(INPUTS)}});
    c.push_back({"INPUTS_INIT on the main channel", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_INPUTS_INIT, twoBytes(0)),
                 false, GOES_ON, {"W spice_on_main_channel_read | main channel unhandled message type 101"}});
    c.push_back({"MAIN_INIT on the inputs channel", BOTH_INITIALISED, INPUTS, frame(SPICE_MSG_MAIN_INIT, mainInitBody()),
                 false, GOES_ON, {"W spice_on_inputs_channel_read | inputs channel unhandled message type 103"}});
    c.push_back({"PING on the inputs channel before its init: dropped", INPUTS_LINKED, INPUTS,
                 frame(SPICE_MSG_PING, ping(4, 20)), false, GOES_ON,
                 {"W spice_on_inputs_channel_read | inputs channel unhandled message type 4"}});
    c.push_back({"KEY_MODIFIERS before the inputs init", INPUTS_LINKED, INPUTS,
                 frame(SPICE_MSG_INPUTS_KEY_MODIFIERS, twoBytes(2)), false, GOES_ON, {}});
    c.push_back({"MIGRATE", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_MIGRATE, Bytes(8, 0)), false, ENDS,
                 {"W spice_on_common_read | migration is not supported", "E spice_on_main_channel_read | read failure",
                  stepLine(MAIN)}});
    c.push_back({"MIGRATE_DATA", BOTH_INITIALISED, INPUTS, frame(SPICE_MSG_MIGRATE_DATA, Bytes()), false, ENDS,
                 {"W spice_on_common_read | migration is not supported", "E spice_on_inputs_channel_read | read failure",
                  stepLine(INPUTS)}});
    c.push_back({"WAIT_FOR_CHANNELS", BOTH_INITIALISED, MAIN, frame(SPICE_MSG_WAIT_FOR_CHANNELS, Bytes(4, 0)), false,
                 ENDS,
                 {"F spice_on_common_read | ignored wait-for-channels or disconnect message",
                  "E spice_on_main_channel_read | read failure", stepLine(MAIN)}});
    c.push_back({"DISCONNECTING", BOTH_INITIALISED, INPUTS, frame(SPICE_MSG_DISCONNECTING, Bytes(12, 0)), false, ENDS,
                 {"F spice_on_common_read | ignored wait-for-channels or disconnect message",
                  "E spice_on_inputs_channel_read | read failure", stepLine(INPUTS)}});
    c.push_back({"SET_ACK with window 0xFFFFFFFF", BOTH_INITIALISED, MAIN,
                 frame(SPICE_MSG_SET_ACK, setAckBody(5, 0xFFFFFFFFu)), false, GOES_ON,
                 {"I spice_on_common_read | SPICE_MSG_SET_ACK"}});
    return c;
}

class HostileServer : public ScriptedServerTest {
protected:
    void SetUp() override
    {
        ScriptedServerTest::SetUp();
        spice.timeoutMs = 500;
    }

    void closeServerEnds()
    {
        for (int* fd : {&mainFd, &inputsFd})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    // Brings the session to `stage` against the scripted server.
    void reach(Stage stage)
    {
        spice_reset();
        spice.timeoutMs = 500;
        closeServerEnds();
        LinkSeen seen;
        {
            std::thread server([&] { mainFd = serveLink(listenFd, LinkScript{}, seen); });
            StderrCapture cap;
            bool ok = spice_connect("127.0.0.1", port, kPassword);
            server.join();
            ASSERT_TRUE(ok) << cap.text();
        }
        if (stage == MAIN_LINKED)
            return;
        ASSERT_TRUE(writeFull(mainFd, frame(SPICE_MSG_MAIN_INIT, mainInitBody())));
        {
            std::thread server([&] { inputsFd = serveLink(listenFd, LinkScript{}, seen); });
            ASSERT_TRUE(step()) << output;
            server.join();
            ASSERT_TRUE(spice_ready());
        }
        if (stage == INPUTS_LINKED)
            return;
        ASSERT_TRUE(writeFull(inputsFd, frame(SPICE_MSG_INPUTS_INIT, twoBytes(0))));
        ASSERT_TRUE(step()) << output;
        ASSERT_TRUE(spice.scInputs.initDone);
    }

    static bool writeFull(int fd, const Bytes& b) { return ::writeFull(fd, b.data(), b.size()); }

    bool step()
    {
        StderrCapture cap;
        bool ok = spice_process();
        output = cap.text();
        for (const std::string& l : diagLines(output))
            lines.push_back(l);
        EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
        return ok;
    }

    // Steps until the pong for `id` arrives on `fd` (true) or a step fails (false).
    bool stepUntilPong(int fd, uint32_t id, int maxSteps = 20)
    {
        for (int i = 0; i < maxSteps; ++i) {
            if (!step())
                return false;
            Msg m;
            while (pending(fd) && readMsg(fd, m, 2000))
                if (m.type == SPICE_MSGC_PONG && m.body == ping(id))
                    return true;
        }
        return false;
    }

    std::string output;
    std::vector<std::string> lines;
};

TEST_F(HostileServer, SessionTable)
{
    std::vector<ServerCase> cases = serverCases();
    int goesOn = 0, ends = 0;
    uint32_t marker = 1000;
    for (const ServerCase& k : cases) {
        SCOPED_TRACE(k.what);
        reach(k.stage);
        lines.clear();
        int fd = k.channel == MAIN ? mainFd : inputsFd;
        // The server side writes in a thread: some cases are larger than a socket buffer.
        Bytes tail;
        if (k.want == GOES_ON) {
            // Behind the case: a ping (on the inputs channel after its init, so that it is answered).
            bool initsInputs = k.bytes.size() >= 10 && k.bytes[8] == SPICE_MSG_INPUTS_INIT && k.bytes[9] == 0;
            if (k.stage == INPUTS_LINKED && !initsInputs)
                tail = frame(SPICE_MSG_INPUTS_INIT, twoBytes(0));
            tail = cat(tail, frame(SPICE_MSG_PING, ping(++marker)));
        }
        std::thread server([&] {
            writeFull(fd, cat(k.bytes, tail));
            if (k.closeAfter)
                shutdown(fd, SHUT_WR);
        });
        if (k.want == GOES_ON) {
            ++goesOn;
            EXPECT_TRUE(stepUntilPong(fd, marker)) << "the session did not go on:\n" << output;
            EXPECT_TRUE(spice_ready());
        } else {
            ++ends;
            bool failed = false;
            for (int i = 0; i < 4 && !failed; ++i)
                failed = !step();
            EXPECT_TRUE(failed) << "the step did not fail";
        }
        server.join();
        if (k.want == ENDS) {
            // A session that ends answers nothing of what ended it.
            Msg m;
            while (pending(fd) && readMsg(fd, m, 500)) {
                EXPECT_NE(m.type, SPICE_MSGC_PONG);
                EXPECT_NE(m.type, SPICE_MSGC_ACK_SYNC);
            }
        }
        EXPECT_TRUE(hasChain(lines, k.chain)) << "lines:\n" << [&] {
            std::string all;
            for (const std::string& l : lines)
                all += "  " + l + "\n";
            return all;
        }();
    }
    printf("hostile-server table: %zu session cases, %d go on, %d end the session\n", cases.size(), goesOn, ends);
}

// ---- the link ----

struct LinkCase {
    std::string what;
    LinkScript script;
    std::vector<std::string> chain;
};

TEST_F(HostileServer, LinkTable)
{
    Bytes good = testKeyDer();
    Bytes lengthCut = good;
    lengthCut[2] = 0xFF;  // the outer SEQUENCE claims more bytes than the field holds
    const std::string link = "E spice_connect_channel | ";
    const LinkCase cases[] = {
        {"link result \"REDQ\"", {.result = SPICE_MAGIC}, {link + "connect code error 1363428690"}},
        {"link result 0xFFFFFFFF", {.result = 0xFFFFFFFFu}, {link + "connect code error 4294967295"}},
        {"header cut", {.responseBytes = 7}, {eos(7, 16), link + "failed to read SpiceLinkHeader"}},
        {"reply cut", {.responseBytes = 16 + 177}, {eos(177, 178), link + "failed to read SpiceLinkReply"}},
        {"capability words cut",
         {.commonCaps = 2, .channelCaps = 2, .responseBytes = 16 + 178 + 10},
         {eos(10, 16), link + "failed to read capability words"}},
        {"link result cut", {.resultBytes = 3}, {eos(3, 4), link + "failed to read SpiceLinkResult"}},
        {"a server header of \"REDQ\" with version 0", {.major = 0}, {link + "invalid or unsupported protocol version"}},
        {"a reply size of 0", {.size = 0}, {link + "reported data size too small"}},
        {"reply error 0xFFFFFFFF", {.error = 0xFFFFFFFFu}, {link + "server replied with error 4294967295"}},
        {"capability counts of 0xFFFFFFFF",
         {.commonCaps = 0xFFFFFFFFu, .channelCaps = 0xFFFFFFFFu},
         {link + "server lists 4294967295 common and 4294967295 channel capability words, more than 1024 each"}},
        {"garbage key", {.key = Bytes(162, 0xA5)}, {link + "server key does not decode as a public key"}},
        {"key with a broken length", {.key = lengthCut}, {link + "server key does not decode as a public key"}},
        {"key cut to 100 bytes", {.key = Bytes(good.begin(), good.begin() + 100)},
         {link + "server key does not decode as a public key"}},
        {"an EC key", {.key = ecKeyDer()}, {link + "server key is not an RSA key"}},
    };
    int refused = 0;
    for (const LinkCase& k : cases) {
        SCOPED_TRACE(k.what);
        spice_reset();
        spice.timeoutMs = 500;
        strcpy(spice.password, kPassword);
        spice.addr.sin_family = AF_INET;
        spice.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        spice.addr.sin_port = htons(port);
        LinkSeen seen;
        int serverFd = -1;
        StderrCapture cap;
        int before = openDescriptors();
        std::thread server([&] { serverFd = serveLink(listenFd, k.script, seen); });
        bool linked = spice_connect_channel(spice.scMain);
        server.join();
        std::vector<std::string> got = diagLines(cap.text());
        if (serverFd >= 0)
            close(serverFd);
        ++refused;
        EXPECT_FALSE(linked);
        EXPECT_TRUE(hasChain(got, k.chain)) << cap.text();
        EXPECT_EQ(got.size(), k.chain.size()) << "one line per layer:\n" << cap.text();
        EXPECT_FALSE(spice.scMain.connected);
        EXPECT_EQ(cap.text().find(kPassword), std::string::npos);
        EXPECT_EQ(openDescriptors(), before) << "a descriptor was left open";
    }
    printf("hostile-server table: %zu link cases, %d refused with their lines\n", std::size(cases), refused);
}

}  // namespace
