// The session against a scripted server: connecting, the main init and the inputs link, the replies
// to SET_ACK, ping and notify, the refused messages, and the chains of lines a failure prints.
#include "diag.h"
#include "fixture.h"

#include "spice/messages.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// Both links of a session send this string, and step() searches the captured output for it, so it
// is an unusual text that no ordinary diagnostic would contain by chance.
const char* const kPassword = "Zebra-Quartz-91";

// A test goes through connectMain, initMain and initInputs in that order, or through connectAll,
// and then sends frames on mainFd or inputsFd and calls step(). The client runs on the test's own
// thread. A second thread plays the server where the client would otherwise wait for an answer
// within the same call.
struct Session : ScriptedServerTest {
    // spice_connect against the scripted link; mainFd is the server's end of the main channel.
    void connectMain()
    {
        // The link is a dialogue: spice_connect waits for replies, so the server's side has to run
        // at the same time. LinkScript{} is the default script, and the other tests treat it as
        // the one that lets the link succeed.
        std::thread server([&] { mainFd = serveLink(listenFd, LinkScript{}, mainSeen); });
        StderrCapture cap;
        bool ok = spice_connect("127.0.0.1", port, kPassword);
        // The join comes before the assertions for two reasons: mainFd and mainSeen are written by
        // the thread, and a failing ASSERT returns from the function, which would destroy a thread
        // that is still joinable and so terminate the program.
        server.join();
        ASSERT_TRUE(ok) << cap.text();
        ASSERT_GE(mainFd, 0);
    }

    // Sends the main init and runs the step that links the inputs channel against `script`.
    void initMain(uint32_t session = 0xC0FFEE, uint32_t mouseMode = SPICE_MOUSE_MODE_CLIENT,
                  const LinkScript& script = LinkScript{}, bool expectOk = true)
    {
        // The init is written before the server thread starts. It waits in the socket until step()
        // reads it, and that same step goes on to open the inputs connection.
        send(mainFd, frame(SPICE_MSG_MAIN_INIT, mainInitBody(session, mouseMode)));
        std::thread server([&] {
            // Whatever the client sent on the main channel before it came to link the inputs.
            pollfd p{listenFd, POLLIN, 0};
            // A readable listening socket means that the client has begun to connect for the
            // inputs channel. Anything it sent on the main channel first is there by now, so the
            // check that follows tells the order of the two. The 15 seconds bound the wait, and
            // the result of poll is not looked at.
            poll(&p, 1, 15000);
            mainBeforeInputsLink = pending(mainFd);
            inputsFd = serveLink(listenFd, script, inputsSeen);
        });
        // One step both reads the init and links the inputs channel. With a failing script it
        // returns false, which callers announce through expectOk.
        bool ok = step();
        server.join();
        ASSERT_EQ(ok, expectOk) << output;
        if (expectOk) {
            ASSERT_GE(inputsFd, 0);
        }
    }

    // Needs the inputsFd that initMain has set. The body is a 16-bit word of modifiers, here 0.
    // Until this message has been read the inputs channel is linked but its initDone is false, and
    // other messages on it are treated differently.
    void initInputs()
    {
        Bytes mods;
        put16(mods, 0);
        send(inputsFd, frame(SPICE_MSG_INPUTS_INIT, mods));
        ASSERT_TRUE(step()) << output;
        ASSERT_TRUE(spice.scInputs.initDone);
    }

    // The order is fixed, since each call uses what the one before it set up: initMain writes to
    // mainFd, and initInputs writes to inputsFd.
    void connectAll()
    {
        connectMain();
        initMain();
        initInputs();
    }

    // One protocol step, keeping its lines. No line may carry the password.
    bool step()
    {
        // The capture lives for one step, and output and lines are replaced on the next call. A
        // test therefore has to check the lines of a step before it runs another.
        StderrCapture cap;
        bool ok = spice_process();
        output = cap.text();
        lines = diagLines(output);
        EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
        return ok;
    }

    // Static, so that acksOver can use it without being a member. The write may block once the
    // socket buffer is full, so a message larger than that needs a thread of its own. A failed
    // ASSERT here leaves send, not the calling test.
    static void send(int fd, const Bytes& b) { ASSERT_TRUE(writeFull(fd, b.data(), b.size())); }

    // What the server's side of each link received, filled in by serveLink and to be read after
    // the thread is joined.
    LinkSeen mainSeen, inputsSeen;
    // True when the client had already written to the main channel by the time it came to link the
    // inputs, which is how a mouse mode request shows.
    bool mainBeforeInputsLink = false;
    std::string output;
    std::vector<std::string> lines;
};

TEST_F(Session, MainInitInClientModeLinksInputsWithTheSessionId)
{
    connectMain();
    EXPECT_FALSE(spice_ready());
    initMain(0xC0FFEE, SPICE_MOUSE_MODE_CLIENT);
    EXPECT_EQ(output, "");
    EXPECT_EQ(spice.sessionID, 0xC0FFEEu);
    EXPECT_TRUE(spice.scMain.initDone);
    EXPECT_FALSE(mainBeforeInputsLink);  // client mode already: no mouse mode request
    EXPECT_FALSE(pending(mainFd));

    // The inputs link: session id and channel type 3; ready before the inputs init arrives.
    ASSERT_EQ(inputsSeen.client.size(), 34u);
    // The first 16 bytes are the link header. The session id follows in little-endian order, so
    // 0xC0FFEE becomes EE FF C0 00, and then come one byte of channel type and one of channel id.
    // Header and 18-byte link message make up the 34 bytes checked above.
    EXPECT_EQ(Bytes(inputsSeen.client.begin() + 16, inputsSeen.client.begin() + 22),
              (Bytes{0xEE, 0xFF, 0xC0, 0x00, 3, 0}));
    EXPECT_TRUE(spice_ready());
    EXPECT_FALSE(spice.scInputs.initDone);

    // Both links carried the password; the client keeps no clear copy after the last one.
    Bytes want(kPassword, kPassword + strlen(kPassword) + 1);
    EXPECT_EQ(mainSeen.password, want);
    EXPECT_EQ(inputsSeen.password, want);
    // The comparison covers the full 32 bytes of the buffer and not just its text, so remains
    // behind a first NUL would be noticed too.
    EXPECT_EQ(Bytes(spice.password, spice.password + sizeof spice.password), Bytes(32, 0));

    initInputs();
    EXPECT_EQ(output, "");
}

// The counterpart of the client mode case: the server reports its own mode, so the client has to
// ask for a change, and it does so before it opens the inputs channel.
TEST_F(Session, MainInitInServerModeAsksForClientModeFirst)
{
    connectMain();
    initMain(7, SPICE_MOUSE_MODE_SERVER);
    EXPECT_TRUE(mainBeforeInputsLink);
    Msg m;
    ASSERT_TRUE(readMsg(mainFd, m));
    // Serials start at 0 on a channel, so this is the first message the client sent there after
    // the link. The body is the requested mode as a 16-bit little-endian number, 2 for client
    // mode.
    EXPECT_EQ(m.serial, 0u);
    EXPECT_EQ(m.type, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST);
    EXPECT_EQ(m.body, (Bytes{2, 0}));
    EXPECT_FALSE(pending(mainFd));
    EXPECT_TRUE(spice_ready());
}

// SET_ACK is valid on a channel that is set up, as later tests show, but before the main init it
// ends the session. The message itself is well formed, so it is its place in the order that is
// refused.
TEST_F(Session, FirstMainMessageMustBeTheInit)
{
    connectMain();
    send(mainFd, frame(SPICE_MSG_SET_ACK, setAckBody(1, 3)));
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "E spice_on_main_channel_read | expected main init message but got type 3",
                         "E spice_process | failed to perform read on main channel"}));
    EXPECT_FALSE(spice.scMain.connected);
    EXPECT_FALSE(spice.scInputs.connected);
    EXPECT_FALSE(spice_ready());
    char c;
    // The client closed its end without an answer (a reset, as the SET_ACK body was left unread).
    EXPECT_LE(read(mainFd, &c, 1), 0);
}

TEST_F(Session, MainInitCutShortClosesTheSession)
{
    connectMain();
    Bytes msg = frame(SPICE_MSG_MAIN_INIT, mainInitBody(5, SPICE_MOUSE_MODE_CLIENT));
    // Keeps the 18-byte header and 10 bytes of the 32-byte body, which gives the numbers in the
    // expected line.
    msg.resize(18 + 10);
    send(mainFd, msg);
    // Ending the sending direction makes the client see the end of the stream at once. With the
    // socket left open it would wait for the other 22 bytes until its timeout.
    shutdown(mainFd, SHUT_WR);
    EXPECT_FALSE(step());
    // Two lines, not the four of a header cut short: the main init is not read through
    // spice_on_common_read, and spice_on_main_channel_read adds no line of its own here.
    EXPECT_EQ(lines, (std::vector<std::string>{"E spice_read | end of stream after 10 of 32 bytes",
                                               "E spice_process | failed to perform read on main channel"}));
    EXPECT_FALSE(spice.scMain.connected);
    EXPECT_EQ(spice.sessionID, 0u);
}

TEST_F(Session, InputsLinkFailureEndsTheStep)
{
    connectMain();
    // The scripted refusal is printed as code 7. A fault on the second link passes up through the
    // main channel's read, because the init handler is what opens the inputs channel, and so the
    // chain names the main channel.
    initMain(5, SPICE_MOUSE_MODE_CLIENT, LinkScript{.result = SPICE_LINK_ERR_PERMISSION_DENIED}, false);
    EXPECT_EQ(lines, (std::vector<std::string>{"E spice_connect_channel | connect code error 7",
                                               "E spice_on_main_channel_read | failed to connect inputs channel",
                                               "E spice_process | failed to perform read on main channel"}));
    EXPECT_FALSE(spice.scInputs.connected);
    EXPECT_FALSE(spice_ready());
    // The password is needed until the last link, and a failed one counts as the last: the buffer
    // is cleared here just as after success.
    EXPECT_EQ(Bytes(spice.password, spice.password + sizeof spice.password), Bytes(32, 0));
}

TEST_F(Session, PingsAreAnsweredWithTheirIdAndTimestamp)
{
    connectAll();
    struct {
        int* fd;
        // Size of the whole body. The record takes 12 bytes, a 4-byte id and an 8-byte timestamp,
        // and the rest is filler: 0, 8 or 256,000 bytes that the client has to read past.
        uint32_t size;
    } const cases[] = {{&mainFd, 12}, {&mainFd, 20}, {&mainFd, 256012}, {&inputsFd, 12}, {&inputsFd, 20}};
    uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE("ping of " + std::to_string(c.size) + " bytes");
        // The bytes of the timestamp differ from one another and the value changes with the id, so
        // a swapped or shortened field or an answer to an earlier ping would not compare equal.
        const uint64_t timestamp = 0x1122334455667788ull + id;
        Bytes msg = frame(SPICE_MSG_PING, pingBody(id, timestamp, c.size - 12));
        std::thread server([&] { writeFull(*c.fd, msg.data(), msg.size()); });  // more than a socket buffer
        EXPECT_TRUE(step()) << output;
        server.join();
        Msg pong;
        ASSERT_TRUE(readMsg(*c.fd, pong));
        EXPECT_EQ(pong.type, SPICE_MSGC_PONG);
        // The pong carries the 12-byte record alone, whatever the size of the ping: the filler is
        // not sent back.
        EXPECT_EQ(pong.body, pingBody(id, timestamp));
        EXPECT_FALSE(pending(*c.fd));
        EXPECT_EQ(output, "");
        id++;
    }

    // Serials rise per channel: the main channel sent 3 pongs, the inputs channel 2.
    spice_mouse_mode(false);
    Msg m;
    ASSERT_TRUE(readMsg(mainFd, m));
    // The pongs took serials 0, 1 and 2. No mouse mode request came before them, as connectAll
    // starts in client mode, so the request just sent gets 3. A counter shared with the inputs
    // channel would have given 5.
    EXPECT_EQ(m.serial, 3u);
}

// Both pings arrive in a single write, so the second is already waiting when the first is
// answered. It has to stay in the socket until the next step.
TEST_F(Session, OneMessagePerChannelPerStep)
{
    connectAll();
    Bytes two = frame(SPICE_MSG_PING, pingBody(1, 1));
    Bytes second = frame(SPICE_MSG_PING, pingBody(2, 2));
    two.insert(two.end(), second.begin(), second.end());
    send(mainFd, two);
    ASSERT_TRUE(step());
    Msg pong;
    ASSERT_TRUE(readMsg(mainFd, pong));
    EXPECT_EQ(pong.body, pingBody(1, 1));
    EXPECT_FALSE(pending(mainFd));
    ASSERT_TRUE(step());
    ASSERT_TRUE(readMsg(mainFd, pong));
    EXPECT_EQ(pong.body, pingBody(2, 2));
}

TEST_F(Session, PingShorterThanItsRecordIsAProtocolError)
{
    connectAll();
    // Header and body agree on 8 bytes, so the stream is intact. The message fails because a ping
    // needs 12, and no pong is sent for it.
    send(mainFd, frameSized(SPICE_MSG_PING, 8, Bytes(8, 0)));
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, (std::vector<std::string>{"E spice_handle | message type 4 (SPICE_MSG_PING) of 8 bytes is shorter than its 12-byte record",
                                               "E spice_on_main_channel_read | read failure",
                                               "E spice_process | failed to perform read on main channel"}));
    EXPECT_FALSE(pending(mainFd));
}

// The inputs channel is more lenient than the main channel before its init: a message of another
// type draws a warning and the step succeeds, but the ping gets no pong.
TEST_F(Session, PingOnInputsBeforeItsInitIsDropped)
{
    connectMain();
    initMain();
    send(inputsFd, frame(SPICE_MSG_PING, pingBody(9, 9, 8)));
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{"W spice_on_inputs_channel_read | inputs channel unhandled message type 4"});
    EXPECT_FALSE(pending(inputsFd));
    initInputs();  // the next message is read from its own start
}

// Replies the peer got after each of `count` copies of `msg`, as the indices (1-based) of the
// messages that drew an acknowledgement.
std::vector<int> acksOver(Session& s, int fd, const Bytes& msg, int count)
{
    std::vector<int> at;
    // Sending and stepping one message at a time ties an acknowledgement to the message that
    // caused it. Two acknowledgements for one message would put the same index into the result
    // twice.
    for (int i = 1; i <= count; i++) {
        Session::send(fd, msg);
        EXPECT_TRUE(s.step()) << s.output;
        while (pending(fd)) {
            Msg m;
            EXPECT_TRUE(readMsg(fd, m));
            EXPECT_EQ(m.type, SPICE_MSGC_ACK);
            // The braces make this one byte of value 0, not an empty body.
            EXPECT_EQ(m.body, Bytes{0});
            at.push_back(i);
        }
    }
    return at;
}

TEST_F(Session, SetAckIsSyncedThenAcknowledgedByItsWindow)
{
    connectAll();
    // A message that draws no reply of its own, so whatever appears on the socket while these are
    // counted comes from the acknowledgement window.
    const Bytes motionAck = frame(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {});

    send(inputsFd, frame(SPICE_MSG_SET_ACK, setAckBody(0xABCD, 3)));
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{"I spice_on_common_read | SPICE_MSG_SET_ACK"});
    Msg sync;
    ASSERT_TRUE(readMsg(inputsFd, sync));
    EXPECT_EQ(sync.type, SPICE_MSGC_ACK_SYNC);
    // The sync returns the first value of SET_ACK, 0xABCD, as four little-endian bytes. The window
    // is not part of the answer.
    EXPECT_EQ(sync.body, (Bytes{0xCD, 0xAB, 0, 0}));
    EXPECT_FALSE(pending(inputsFd));

    // With a window of 3 the first acknowledgement follows the third message, and the later ones
    // come four messages apart: 3, 7, 11.
    EXPECT_EQ(acksOver(*this, inputsFd, motionAck, 11), (std::vector<int>{3, 7, 11}));

    // Window 0: synced, then silence.
    send(inputsFd, frame(SPICE_MSG_SET_ACK, setAckBody(2, 0)));
    EXPECT_TRUE(step());
    ASSERT_TRUE(readMsg(inputsFd, sync));
    EXPECT_EQ(sync.type, SPICE_MSGC_ACK_SYNC);
    EXPECT_EQ(acksOver(*this, inputsFd, motionAck, 6), std::vector<int>{});
}

TEST_F(Session, LaterSmallerWindowKeepsAcknowledgementsFlowing)
{
    connectAll();
    const Bytes motionAck = frame(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {});
    Msg sync;
    send(inputsFd, frame(SPICE_MSG_SET_ACK, setAckBody(1, 10)));
    EXPECT_TRUE(step());
    ASSERT_TRUE(readMsg(inputsFd, sync));
    // Six messages stay below the window of 10, so nothing is acknowledged, but they leave a count
    // behind for the change that follows.
    EXPECT_EQ(acksOver(*this, inputsFd, motionAck, 6), std::vector<int>{});

    send(inputsFd, frame(SPICE_MSG_SET_ACK, setAckBody(2, 2)));
    EXPECT_TRUE(step());
    ASSERT_TRUE(readMsg(inputsFd, sync));
    // The result is that of a fresh start with window 2: the second message, then three further
    // on. A count of six carried over and tested for equality with the smaller window would have
    // passed it already and never match.
    EXPECT_EQ(acksOver(*this, inputsFd, motionAck, 7), (std::vector<int>{2, 5}));
}

struct NotifyCase {
    const char* what;
    // The text length that the record declares, without the terminator: "hello" declares 5 and
    // sends 6 bytes. The printed text ends at this length or at an earlier NUL.
    uint32_t len;
    Bytes text;  // the bytes sent behind the record
    // The complete expected line. Empty means that the text is too long to spell out, and the test
    // then compares just the start of the line.
    std::string line;
};

TEST_F(Session, NotificationsArePrintedOnOneLine)
{
    connectAll();
    const NotifyCase cases[] = {
        {"plain", 5, {'h', 'e', 'l', 'l', 'o', 0}, "I spice_on_common_read | notify message: hello"},
        {"empty", 0, {0}, "I spice_on_common_read | notify message: "},
        {"no NUL at the end", 3, {'a', 'b', 'c', 'X'}, "I spice_on_common_read | notify message: abc"},
        {"NUL inside", 5, {'a', 'b', 0, 'c', 'd', 0}, "I spice_on_common_read | notify message: ab"},
        {"control bytes", 6, {'a', '\n', 'b', 0x1b, '[', 'm', 0}, "I spice_on_common_read | notify message: a?b?[m"},
        // C1 controls as single bytes (CSI 0x9B, OSC 0x9D, 0x80) and as UTF-8 (U+009B, U+009D, U+0085):
        // one '?' each.
        {"C1 bytes", 7, {'a', 0x9B, '2', 'J', 0x9D, 0x80, 'z', 0}, "I spice_on_common_read | notify message: a?2J??z"},
        {"C1 in UTF-8", 8, {'a', 0xC2, 0x9B, '2', 0xC2, 0x9D, 0xC2, 0x85, 0},
         "I spice_on_common_read | notify message: a?2??"},
        // Ordinary UTF-8 stays, continuation bytes in 0x80-0x9F among it (the euro sign is E2 82 AC),
        // U+00A0 and the rest of Latin-1 too.
        {"UTF-8 text", 13, {0xC3, 0xA9, 0xE2, 0x82, 0xAC, ' ', 0xC2, 0xA0, 0xF0, 0x9F, 0x98, 0x80, '!', 0},
         "I spice_on_common_read | notify message: \xC3\xA9\xE2\x82\xAC \xC2\xA0\xF0\x9F\x98\x80!"},
        // A lead byte without its continuation is no sequence: its C1 follower becomes '?'.
        {"broken sequence", 3, {0xE2, 0x82, 'x', 0}, "I spice_on_common_read | notify message: \xE2?x"},
        {"at the bound", 4096, Bytes(4096, 'x'), ""},
    };
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        diagResetLimits();  // more cases than the limit lets through in a second
        Bytes body = notifyRecord(c.len);
        body.insert(body.end(), c.text.begin(), c.text.end());
        // The longest accepted text still needs its terminator: 4096 bytes of text and one more
        // behind them.
        if (c.len == 4096)
            body.push_back(0);
        send(mainFd, frame(SPICE_MSG_NOTIFY, body));
        EXPECT_TRUE(step());
        ASSERT_EQ(lines.size(), 1u) << output;
        if (!c.line.empty())
            EXPECT_EQ(lines[0], c.line);
        else
            EXPECT_EQ(lines[0].rfind("I spice_on_common_read | notify message: xxxx", 0), 0u);
        // The terminator and whatever follows an inner NUL belong to the body as well. The client
        // has to read them, or they would be taken for the next header.
        EXPECT_FALSE(pending(mainFd));
    }
}

TEST_F(Session, OversizedNotificationIsDroppedAndTheSessionGoesOn)
{
    connectAll();
    Bytes body = notifyRecord(5000);
    // 5000 bytes of text and one for the terminator, all present, so dropping the message means
    // reading 5001 bytes past the record. The ping below is answered only if that count is exact.
    body.resize(body.size() + 5001, 'y');
    send(mainFd, frame(SPICE_MSG_NOTIFY, body));
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{
                         "W spice_on_common_read | notification text of 5000 bytes dropped, more than 4096"});

    send(mainFd, frame(SPICE_MSG_PING, pingBody(4, 4)));
    EXPECT_TRUE(step());
    Msg pong;
    ASSERT_TRUE(readMsg(mainFd, pong));
    EXPECT_EQ(pong.body, pingBody(4, 4));

    // A length near 4 GiB in a body of the record alone: nothing more is read than the body, and the
    // message behind it is answered.
    send(mainFd, cat(frame(SPICE_MSG_NOTIFY, notifyRecord(0xFFFFFFFF)), frame(SPICE_MSG_PING, pingBody(5, 5))));
    // The length is held against the 4096 limit before it is compared with the body, which is why
    // this is a warning and not a protocol error. Adding the terminator to 0xFFFFFFFF in 32 bits
    // would give 0, so the order of the checks matters.
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{
                         "W spice_on_common_read | notification text of 4294967295 bytes dropped, more than 4096"});
    EXPECT_TRUE(step());
    ASSERT_TRUE(readMsg(mainFd, pong));
    EXPECT_EQ(pong.body, pingBody(5, 5));

    // A text longer than the body holds is a protocol error: no line of it is printed.
    Bytes cutText = notifyRecord(10);
    cutText.insert(cutText.end(), {'a', 'b', 'c'});
    send(mainFd, cat(frame(SPICE_MSG_NOTIFY, cutText), frame(SPICE_MSG_PING, pingBody(6, 6))));
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "E spice_on_common_read | message type 7 (SPICE_MSG_NOTIFY) of 27 bytes is shorter than its "
                         "35 bytes of record and text",
                         "E spice_on_main_channel_read | read failure",
                         "E spice_process | failed to perform read on main channel"}));
}

struct RefusedCase {
    uint16_t type;
    // The first line of the chain, the same on both channels. The two lines after it name the
    // channel and are written out in the test.
    std::string line;
};

TEST_F(Session, UnsupportedMessagesEndTheStep)
{
    const RefusedCase cases[] = {
        {SPICE_MSG_MIGRATE, "W spice_on_common_read | migration is not supported"},
        {SPICE_MSG_MIGRATE_DATA, "W spice_on_common_read | migration is not supported"},
        {SPICE_MSG_WAIT_FOR_CHANNELS, "F spice_on_common_read | ignored wait-for-channels or disconnect message"},
        {SPICE_MSG_DISCONNECTING, "F spice_on_common_read | ignored wait-for-channels or disconnect message"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.type);
        // A new session for each type. Within a case the inputs message is sent after the main
        // channel's step has failed: such a failure is returned to the caller but leaves the
        // inputs channel usable.
        connectAll();
        // Empty bodies: the client reads none, and none is left to be taken for the next header.
        send(mainFd, frame(c.type, {}));
        EXPECT_FALSE(step());
        EXPECT_EQ(lines, (std::vector<std::string>{c.line, "E spice_on_main_channel_read | read failure",
                                                   "E spice_process | failed to perform read on main channel"}));
        send(inputsFd, frame(c.type, {}));
        EXPECT_FALSE(step());
        EXPECT_EQ(lines, (std::vector<std::string>{c.line, "E spice_on_inputs_channel_read | read failure",
                                                   "E spice_process | failed to perform read on inputs channel"}));
        // Run by hand to give the next case a new session. Ending on SetUp leaves the fixture as
        // the framework expects it when it calls TearDown after the test.
        TearDown();
        SetUp();
    }
}

TEST_F(Session, UnknownAndRepeatedMessages)
{
    connectAll();

    // A second init with other values. It must neither replace the session id nor lead to a mouse
    // mode request, although it reports server mode.
    send(mainFd, frame(SPICE_MSG_MAIN_INIT, mainInitBody(99, SPICE_MOUSE_MODE_SERVER)));
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{"W spice_on_main_channel_read | main channel unhandled message type 103"});
    EXPECT_EQ(spice.sessionID, 0xC0FFEEu);
    EXPECT_FALSE(pending(mainFd));  // no second mouse mode request

    send(mainFd, frame(SPICE_MSG_MAIN_MULTI_MEDIA_TIME, Bytes(4, 1)));
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{"W spice_on_main_channel_read | main channel unhandled message type 106"});

    send(inputsFd, frame(200, Bytes(300, 1)));
    EXPECT_TRUE(step());
    EXPECT_EQ(lines, std::vector<std::string>{"W spice_on_inputs_channel_read | inputs channel unhandled message type 200"});

    Bytes mods;
    // Modifiers are taken over without a line in the log, unlike the unknown types above.
    put16(mods, 0x0007);
    send(inputsFd, frame(SPICE_MSG_INPUTS_KEY_MODIFIERS, mods));
    EXPECT_TRUE(step());
    EXPECT_EQ(spice.kb.modifiers, 7u);
    EXPECT_EQ(output, "");

    // Every body above was dropped whole: a ping on each channel is still answered.
    send(mainFd, frame(SPICE_MSG_PING, pingBody(1, 2)));
    send(inputsFd, frame(SPICE_MSG_PING, pingBody(3, 4)));
    // One step serves both channels when both have a message waiting, so a single call produces
    // the two pongs.
    EXPECT_TRUE(step());
    Msg pong;
    ASSERT_TRUE(readMsg(mainFd, pong));
    EXPECT_EQ(pong.body, pingBody(1, 2));
    ASSERT_TRUE(readMsg(inputsFd, pong));
    EXPECT_EQ(pong.body, pingBody(3, 4));

    Bytes zero;
    put16(zero, 0);
    // Stricter than on the main channel, where a repeated init is just an unhandled message: here
    // it fails the step.
    send(inputsFd, frame(SPICE_MSG_INPUTS_INIT, zero));
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, (std::vector<std::string>{"E spice_on_inputs_channel_read | input init message already done",
                                               "E spice_process | failed to perform read on inputs channel"}));
}

TEST_F(Session, HeaderCutShortPrintsTheWholeChain)
{
    connectAll();
    Bytes msg = frame(SPICE_MSG_PING, pingBody(1, 1));
    // Ten of the 18 header bytes, so the client knows neither type nor size yet. The failure
    // starts in the shared header read and passes through every level above it.
    msg.resize(10);
    send(mainFd, msg);
    close(mainFd);
    // The number is free for reuse once closed, so it must not stay in the member, where a later
    // use could hit another descriptor.
    mainFd = -1;
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, (std::vector<std::string>{"E spice_read | end of stream after 10 of 18 bytes",
                                               "E spice_on_common_read | read failure",
                                               "E spice_on_main_channel_read | read failure",
                                               "E spice_process | failed to perform read on main channel"}));
}

TEST_F(Session, SilenceBetweenMessagesKeepsTheSessionButAStalledMessageTimesOut)
{
    // Limits how long a message that has begun may stall. It is set before connecting, so it holds
    // for the links as well, and a short value keeps the test quick.
    spice.timeoutMs = 300;
    connectAll();

    EXPECT_TRUE(step());  // nothing arrives within the second
    EXPECT_EQ(output, "");
    EXPECT_TRUE(spice_ready());

    Bytes msg = frame(SPICE_MSG_PING, pingBody(1, 1));
    // With five bytes there is a message to finish, and the wait for the other 13 runs into the
    // timeout. The socket stays open, so the line reports a timeout and not the end of the stream.
    msg.resize(5);
    send(inputsFd, msg);
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, (std::vector<std::string>{"E spice_read | timed out with 5 of 18 bytes read",
                                               "E spice_on_common_read | read failure",
                                               "E spice_on_inputs_channel_read | read failure",
                                               "E spice_process | failed to perform read on inputs channel"}));
}

TEST_F(Session, DisconnectEndsTheSession)
{
    connectAll();
    spice_disconnect();
    EXPECT_FALSE(spice_ready());
    EXPECT_EQ(spice.sessionID, 0u);
    EXPECT_FALSE(spice.scMain.connected);
    EXPECT_FALSE(spice.scInputs.connected);
    char c;
    // Exactly 0 is expected, an orderly end of the stream: the client had nothing unread on either
    // channel, so closing does not cause a reset.
    EXPECT_EQ(read(mainFd, &c, 1), 0);
    EXPECT_EQ(read(inputsFd, &c, 1), 0);

    // Not connected: the old descriptor numbers are not waited on.
    EXPECT_FALSE(step());
    EXPECT_EQ(lines, std::vector<std::string>{"E spice_process | not connected"});
}

TEST_F(Session, ConnectRefusesWhatItCannotSend)
{
    struct {
        const char* host;
        std::string password;
        std::string line;
    } const cases[] = {
        {"127.0.0.1", std::string(32, 'z'), "E spice_connect | password refused: it has more than 31 characters"},
        {"127.0.0.1", std::string(200, 'z'), "E spice_connect | password refused: it has more than 31 characters"},
        {"localhost", "pw", "E spice_connect | server address \"localhost\" is not a dotted IPv4 address"},
        {"127.0.0", "pw", "E spice_connect | server address \"127.0.0\" is not a dotted IPv4 address"},
        {"::1", "pw", "E spice_connect | server address \"::1\" is not a dotted IPv4 address"},
        {"", "pw", "E spice_connect | server address \"\" is not a dotted IPv4 address"},
        {nullptr, "pw", "E spice_connect | server address \"(none)\" is not a dotted IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        StderrCapture cap;
        EXPECT_FALSE(spice_connect(c.host, port, c.password.c_str()));
        EXPECT_EQ(diagLines(cap.text()), std::vector<std::string>{c.line});
        // Four characters are enough to find even a part of the refused password in the output.
        EXPECT_EQ(cap.text().find("zzzz"), std::string::npos);
        EXPECT_FALSE(spice.scMain.connected);
        // A connection attempt would make the listening socket readable, even if the client had
        // given it up again.
        EXPECT_FALSE(pending(listenFd));  // no connection was tried
        EXPECT_EQ(Bytes(spice.password, spice.password + sizeof spice.password), Bytes(32, 0));
    }

    // 31 characters fit and reach the server whole.
    const std::string longest(31, 'q');
    // Follows the refused cases because it does connect, which would spoil their check that
    // nothing waits on the listening socket.
    std::thread server([&] { mainFd = serveLink(listenFd, LinkScript{}, mainSeen); });
    EXPECT_TRUE(spice_connect("127.0.0.1", port, longest.c_str()));
    server.join();
    Bytes want(longest.begin(), longest.end());
    // The terminator is sent too, so the server sees 32 bytes, the full size of the client's
    // buffer.
    want.push_back(0);
    EXPECT_EQ(mainSeen.password, want);
}

TEST_F(Session, FailedMainLinkIsReported)
{
    // The same refusal as on the inputs link, but met inside spice_connect: the chain ends there,
    // with no line from spice_process.
    std::thread server([&] { mainFd = serveLink(listenFd, LinkScript{.result = 7}, mainSeen); });
    StderrCapture cap;
    EXPECT_FALSE(spice_connect("127.0.0.1", port, kPassword));
    server.join();
    EXPECT_EQ(diagLines(cap.text()), (std::vector<std::string>{"E spice_connect_channel | connect code error 7",
                                                                "E spice_connect | connect main channel failed"}));
    EXPECT_EQ(cap.text().find(kPassword), std::string::npos);
    EXPECT_EQ(Bytes(spice.password, spice.password + sizeof spice.password), Bytes(32, 0));
}

}  // namespace
