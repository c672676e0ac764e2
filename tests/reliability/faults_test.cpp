// Real faults around the running viewer, each under Xvfb with the real program: the SPICE server killed
// mid-session, a server silent for a long time, a hostile server's message, the producer restarted,
// the magic cleared, SIGTERM, a close request during a burst of frames, and a soak of 10,000 frames
// with format changes every few frames under an input storm, with resident memory printed at its start
// and end (and, in the AddressSanitizer build, LeakSanitizer checking the program at its exit).
//
// Settings (environment): PLORAT_SILENCE_SECONDS, how long the silent server stays silent (default 5;
// set 300 to try "minutes"); PLORAT_SOAK_FRAMES, the soak's length (default 10000).
#include "fixture.h"
#include "qemu.h"
#include "diag.h"
#include "viewer.h"
#include "xserver_env.h"

#include "spice/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

long envNumber(const char* name, long fallback)
{
    const char* v = getenv(name);
    return v && *v ? atol(v) : fallback;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += "  " + l + "\n";
    return all;
}

// ---- a scripted SPICE server for the viewer ----

// Links both channels the way QEMU does (main init in client mouse mode, then the inputs init), then
// records everything the viewer sends while the test decides what the server says.
struct ScriptedServer {
    int listenFd = -1;
    uint16_t port = 0;
    int mainFd = -1, inputsFd = -1;
    bool sendInit = true;  // false: the main channel is linked and then hears nothing
    std::atomic<bool> linked{false}, stop{false};
    std::thread linker, readers[2];
    std::mutex lock;
    std::vector<Msg> received[2];  // main, inputs
};

void scriptedRead(ScriptedServer* s, int which)
{
    int fd = which == 0 ? s->mainFd : s->inputsFd;
    while (!s->stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        Msg m;
        if (!readMsg(fd, m, 10000))
            return;  // the viewer closed the channel
        std::lock_guard<std::mutex> g(s->lock);
        s->received[which].push_back(m);
    }
}

bool scriptedStart(ScriptedServer* s)
{
    s->listenFd = listenLoopback(s->port);
    if (s->listenFd < 0)
        return false;
    s->linker = std::thread([s] {
        LinkSeen seen;
        s->mainFd = serveLink(s->listenFd, LinkScript{}, seen);
        if (s->mainFd < 0 || !s->sendInit)
            return;
        SpiceMsgMainInit init{};
        init.session_id = 0x5EED;
        init.supported_mouse_modes = SPICE_MOUSE_MODE_SERVER | SPICE_MOUSE_MODE_CLIENT;
        init.current_mouse_mode = SPICE_MOUSE_MODE_CLIENT;
        Bytes m = frame(SPICE_MSG_MAIN_INIT, bytesOf(init));
        if (!writeFull(s->mainFd, m.data(), m.size()))
            return;
        s->inputsFd = serveLink(s->listenFd, LinkScript{}, seen);
        if (s->inputsFd < 0)
            return;
        Bytes i = frame(SPICE_MSG_INPUTS_INIT, Bytes{0, 0});
        if (!writeFull(s->inputsFd, i.data(), i.size()))
            return;
        s->readers[0] = std::thread(scriptedRead, s, 0);
        s->readers[1] = std::thread(scriptedRead, s, 1);
        s->linked = true;
    });
    return true;
}

bool scriptedSend(ScriptedServer* s, int which, const Bytes& b)
{
    return writeFull(which == 0 ? s->mainFd : s->inputsFd, b.data(), b.size());
}

// Messages of `type` received on channel `which` so far.
int scriptedCount(ScriptedServer* s, int which, uint16_t type)
{
    std::lock_guard<std::mutex> g(s->lock);
    int n = 0;
    for (const Msg& m : s->received[which])
        n += m.type == type;
    return n;
}

bool scriptedPong(ScriptedServer* s, int which, uint32_t id, int ms)
{
    long long end = nowMs() + ms;
    do {
        {
            std::lock_guard<std::mutex> g(s->lock);
            for (const Msg& m : s->received[which])
                if (m.type == SPICE_MSGC_PONG && m.body.size() == 12 && m.body[0] == (uint8_t)id &&
                    m.body[1] == (uint8_t)(id >> 8))
                    return true;
        }
        sleepMs(20);
    } while (nowMs() < end);
    return false;
}

void scriptedStop(ScriptedServer* s)
{
    s->stop = true;
    for (int fd : {s->mainFd, s->inputsFd})
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    if (s->listenFd >= 0)
        shutdown(s->listenFd, SHUT_RDWR);
    if (s->linker.joinable())
        s->linker.join();
    for (std::thread& t : s->readers)
        if (t.joinable())
            t.join();
    for (int* fd : {&s->mainFd, &s->inputsFd, &s->listenFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// ---- frames in the background ----

struct Format {
    uint32_t type, comp, width, height, stride;
};

const Format kFormats[] = {
    {FRAME_TYPE_RGB, FRAME_COMP_NONE, 160, 120, 0},     {FRAME_TYPE_ARGB, FRAME_COMP_BLACK_RLE, 160, 120, 0},
    {FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, 200, 150, 0}, {FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 128, 96, 0},
    {FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 96, 64, 100},  {FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 101, 75, 0},
    {FRAME_TYPE_XOR, FRAME_COMP_NONE, 64, 48, 0},       {FRAME_TYPE_ARGB, FRAME_COMP_NONE, 320, 200, 0},
};
const size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

// Pictures for every format, each with black bands so that run markers occur.
struct Pictures {
    std::vector<ProducerPicture> pics;
    std::vector<uint8_t> scratch;
    Pictures() : scratch(PLORAT_DATA_MAX)
    {
        for (const Format& f : kFormats) {
            ProducerPicture p{};
            producerPictureAlloc(&p, f.width, f.height);
            producerDrawMoving(&p, f.width);
            for (uint32_t y = 0; y < f.height; y += 7)
                memset(p.rgb + (size_t)y * f.width * 3, 0, (size_t)f.width * 3);
            pics.push_back(p);
        }
    }
    ~Pictures()
    {
        for (ProducerPicture& p : pics)
            producerPictureFree(&p);
    }
    bool write(ProducerRegion* r, size_t format, uint64_t counter)
    {
        const Format& f = kFormats[format];
        return producerWritePicture(r, f.type, f.comp, f.stride, &pics[format], nullptr, scratch.data(), counter);
    }
};

// Writes frames as fast as it can, changing the format every `every` frames, until stopped.
struct Burst {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread thread;
};

void burstStart(Burst* b, ProducerRegion* r, uint64_t first, int every)
{
    b->thread = std::thread([b, r, first, every] {
        Pictures pics;
        uint64_t counter = first;
        while (!b->stop) {
            if (!pics.write(r, (counter / every) % kFormatCount, counter))
                return;
            b->written = counter++;
        }
    });
}

void burstStop(Burst* b)
{
    b->stop = true;
    if (b->thread.joinable())
        b->thread.join();
}

// True once the viewer has shown a frame with a counter of at least `counter` (within 20 s).
bool showing(ViewerRun* v, uint64_t counter)
{
    long long end = nowMs() + 20000;
    while (producerClientFrame(&v->region) < counter && nowMs() < end && childRunning(&v->proc))
        sleepMs(5);
    return producerClientFrame(&v->region) >= counter;
}

// Keys, motion, clicks and the wheel through xdotool, again and again, until stopped.
struct Storm {
    std::atomic<bool> stop{false};
    std::atomic<long> events{0};
    std::thread thread;
};

void stormStart(Storm* s, const std::string& display)
{
    s->thread = std::thread([s, display] {
        while (!s->stop) {
            if (!xdotool(display, {"key", "--delay", "0", "a", "s", "d", "f", "Up", "Left", "Return", "BackSpace",
                                   "mousemove_relative", "--", "5", "-3", "click", "1", "click", "4", "click", "5",
                                   "mousemove_relative", "--", "-5", "3"}))
                sleepMs(5);
            else
                s->events += 8 * 2 + 2 + 3 * 2;
        }
    });
}

void stormStop(Storm* s)
{
    s->stop = true;
    if (s->thread.joinable())
        s->thread.join();
}

// ---- the tests ----

class Fault : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (childRunning(&viewer.proc)) {
            childSignal(&viewer.proc, SIGTERM);
            EXPECT_EQ(ended(15000), 0) << "the viewer did not end cleanly on SIGTERM";
        }
        viewerStop(&viewer);
        spiceServerStop(&qemu);
        if (scripted)
            scriptedStop(scripted.get());
    }

    void startWithQemu(std::vector<std::string> env = {})
    {
        std::string why;
        ASSERT_TRUE(spiceServerStart(&qemu, "", &why)) << why;
        ASSERT_TRUE(viewerStart(&viewer, gX.display, qemu.port, env));
    }

    void startWithScripted()
    {
        if (scripted)
            scriptedStop(scripted.get());
        scripted = std::make_unique<ScriptedServer>();
        ASSERT_TRUE(scriptedStart(scripted.get()));
        ASSERT_TRUE(viewerStart(&viewer, gX.display, scripted->port));
        long long end = nowMs() + 20000;
        while (!scripted->linked && nowMs() < end && childRunning(&viewer.proc))
            sleepMs(10);
        ASSERT_TRUE(scripted->linked) << childOutput(&viewer.proc);
    }

    void focus()
    {
        ASSERT_TRUE(xdotool(gX.display, {"search", "--sync", "--name", kTitle, "windowfocus", "--sync"}));
    }

    // Waits for the viewer to end; its status, or -1 when it did not end within `ms`. A sanitizer's
    // report in its output counts as a failure of the test, whatever the status.
    int ended(int ms)
    {
        int st = -1;
        if (!childWait(&viewer.proc, ms, &st))
            return -1;
        std::string out = childOutput(&viewer.proc);
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
            EXPECT_EQ(out.find(report), std::string::npos) << out;
        return st;
    }

    std::vector<std::string> lines() { return diagLines(childOutput(&viewer.proc)); }

    SpiceServer qemu;
    std::unique_ptr<ScriptedServer> scripted;
    ViewerRun viewer;
};

TEST_F(Fault, ServerKilledMidSession)
{
    startWithQemu();
    Picture pic(160, 120, 1);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
    focus();
    Burst burst;
    burstStart(&burst, &viewer.region, 2, 5);
    Storm storm;
    stormStart(&storm, gX.display);
    ASSERT_TRUE(spiceServerSaw(&qemu, "key qcode a, down 1", 15000)) << spiceServerOutput(&qemu);
    ASSERT_TRUE(showing(&viewer, 200)) << childOutput(&viewer.proc);

    long long killedAt = nowMs();
    childKill(&qemu.proc);
    int st = ended(20000);
    long long took = nowMs() - killedAt;
    stormStop(&storm);
    burstStop(&burst);
    EXPECT_EQ(st, 1) << childOutput(&viewer.proc);  // a failure ended it
    EXPECT_TRUE(hasChain(lines(), {"E spiceThread | Failed to process spice messages"})) << childOutput(&viewer.proc);
    printf("server killed with frames (%llu written) and input flowing: the viewer ended with status %d, %lld ms "
           "later\n",
           (unsigned long long)burst.written.load(), st, took);
}

// The main channel is linked but its init never comes: start-up goes on driving the session, no window
// is shown, and SIGTERM ends the program from outside.
TEST_F(Fault, ServerThatNeverSendsItsInit)
{
    scripted = std::make_unique<ScriptedServer>();
    scripted->sendInit = false;
    ASSERT_TRUE(scriptedStart(scripted.get()));
    ASSERT_TRUE(viewerStart(&viewer, gX.display, scripted->port));
    long long end = nowMs() + 20000;
    while (scripted->mainFd < 0 && nowMs() < end)
        sleepMs(10);
    ASSERT_GE(scripted->mainFd, 0) << childOutput(&viewer.proc);
    sleepMs(1500);
    WindowShot shot;
    EXPECT_FALSE(xserverGrab(gX.display, kTitle, &shot)) << "a window was shown before the session was ready";
    ASSERT_TRUE(childRunning(&viewer.proc)) << childOutput(&viewer.proc);
    long long at = nowMs();
    childSignal(&viewer.proc, SIGTERM);
    int st = ended(15000);
    EXPECT_EQ(st, 0) << childOutput(&viewer.proc);
    printf("server linked the main channel and sent nothing: no window after 1.5 s; SIGTERM ended the viewer "
           "with status %d after %lld ms\n",
           st, nowMs() - at);
}

TEST_F(Fault, ServerSilentForLong)
{
    const long silence = envNumber("PLORAT_SILENCE_SECONDS", 5);
    startWithScripted();
    Picture a(120, 90, 2), b(120, 90, 3);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, a, 1)) << childOutput(&viewer.proc);
    focus();

    // The server says nothing; frames and keys go on meanwhile.
    long long end = nowMs() + silence * 1000;
    uint64_t counter = 1;
    int typed = 0;
    while (nowMs() < end) {
        const Picture& p = counter % 2 ? b : a;
        ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, p, ++counter)) << childOutput(&viewer.proc);
        if (counter % 10 == 0 && xdotool(gX.display, {"key", "a"}))
            typed++;
        sleepMs(50);
    }
    ASSERT_TRUE(childRunning(&viewer.proc)) << childOutput(&viewer.proc);
    long long keysBy = nowMs() + 10000;
    while (scriptedCount(scripted.get(), 1, SPICE_MSGC_INPUTS_KEY_UP) < typed && nowMs() < keysBy)
        sleepMs(20);
    int keyUps = scriptedCount(scripted.get(), 1, SPICE_MSGC_INPUTS_KEY_UP);
    EXPECT_EQ(keyUps, typed) << "keys typed during the silence did not all arrive";

    // The session is still there: a ping on each channel is answered.
    ASSERT_TRUE(scriptedSend(scripted.get(), 0, pingMsg(71, 42)));
    ASSERT_TRUE(scriptedSend(scripted.get(), 1, pingMsg(72, 42)));
    EXPECT_TRUE(scriptedPong(scripted.get(), 0, 71, 10000));
    EXPECT_TRUE(scriptedPong(scripted.get(), 1, 72, 10000));

    // Silent again: a close request ends the viewer, which needs the protocol thread to come back
    // from its wait on a server that sends nothing.
    long long closedAt = nowMs();
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = ended(15000);
    long long took = nowMs() - closedAt;
    EXPECT_EQ(st, 0) << childOutput(&viewer.proc);
    EXPECT_EQ(childOutput(&viewer.proc).find("Failed to process spice messages"), std::string::npos)
        << childOutput(&viewer.proc);
    printf("server silent for %ld s: session kept (%llu frames shown, %d of %d keys arrived, pongs on both "
           "channels afterwards); a close request with the server silent ended the viewer with status %d after "
           "%lld ms (the protocol step returns at least once a second)\n",
           silence, (unsigned long long)counter, keyUps, typed, st, took);
}

struct HostileMessage {
    const char* what;
    int channel;
    Bytes bytes;
    bool closeAfter;
    bool ends;
    std::vector<std::string> chain;
};

TEST_F(Fault, HostileServerMessageEndsOrKeepsTheSession)
{
    Bytes cutHeader = pingMsg(1, 42);
    cutHeader.resize(9);
    Bytes hugeNotify;
    put64(hugeNotify, 1);
    put32(hugeNotify, 1);
    put32(hugeNotify, 1);
    put32(hugeNotify, 0);
    put32(hugeNotify, 0xFFFFFFFFu);
    Bytes noNul;
    put64(noNul, 1);
    put32(noNul, 1);
    put32(noNul, 1);
    put32(noNul, 0);
    put32(noNul, 4);
    for (char c : std::string("oopsX"))
        noNul.push_back((uint8_t)c);
    const std::string ends = "E spiceThread | Failed to process spice messages";
    const HostileMessage cases[] = {
        {"DISCONNECTING", 0, frame(SPICE_MSG_DISCONNECTING, Bytes(12, 0)), false, true,
         {"F spice_on_common_read | ignored wait-for-channels or disconnect message",
          "E spice_on_main_channel_read | read failure", "E spice_process | failed to perform read on main channel",
          ends}},
        {"MIGRATE on the inputs channel", 1, frame(SPICE_MSG_MIGRATE, Bytes()), false, true,
         {"W spice_on_common_read | migration is not supported", "E spice_on_inputs_channel_read | read failure",
          "E spice_process | failed to perform read on inputs channel", ends}},
        {"a header cut short, then the server goes", 0, cutHeader, true, true,
         {"E spice_read | end of stream after 9 of 18 bytes"}},
        {"a notification of 4 GiB, then the server goes", 0, frame(SPICE_MSG_NOTIFY, hugeNotify), true, true,
         {"W spice_on_common_read | notification text of 4294967295 bytes dropped, more than 4096"}},
        {"a second INPUTS_INIT", 1, frame(SPICE_MSG_INPUTS_INIT, Bytes{0, 0}), false, true,
         {"E spice_on_inputs_channel_read | input init message already done"}},
        {"a ping of 256,000 extra bytes", 0, pingMsg(9, 42, 256000), false, false, {}},
        {"a notification without its NUL", 1, frame(SPICE_MSG_NOTIFY, noNul), false, false,
         {"I spice_on_common_read | notify message: oops"}},
        {"an unknown message of 64 KiB", 0, frame(7777, Bytes(65536, 1)), false, false,
         {"W spice_on_main_channel_read | main channel unhandled message type 7777"}},
    };
    Picture pic(64, 48, 4);
    for (const HostileMessage& k : cases) {
        SCOPED_TRACE(k.what);
        startWithScripted();
        ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
        ASSERT_TRUE(scriptedSend(scripted.get(), k.channel, k.bytes));
        if (k.closeAfter)
            shutdown(k.channel == 0 ? scripted->mainFd : scripted->inputsFd, SHUT_WR);
        if (k.ends) {
            int st = ended(20000);
            EXPECT_EQ(st, 1) << childOutput(&viewer.proc);  // the session failed
        } else {
            // Still there: the ping behind the case is answered and a frame is shown.
            ASSERT_TRUE(scriptedSend(scripted.get(), k.channel, pingMsg(33, 42)));
            EXPECT_TRUE(scriptedPong(scripted.get(), k.channel, 33, 10000)) << childOutput(&viewer.proc);
            EXPECT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 2));
            EXPECT_TRUE(childRunning(&viewer.proc));
            childSignal(&viewer.proc, SIGTERM);
            EXPECT_EQ(ended(15000), 0) << childOutput(&viewer.proc);
        }
        EXPECT_TRUE(hasChain(lines(), k.chain)) << joined(lines());
        if (k.ends) {
            EXPECT_TRUE(hasChain(lines(), {ends})) << joined(lines());
        }
        viewerStop(&viewer);
    }
}

// A server that repeats messages the viewer reports but survives (unknown types on both channels,
// notifications) gets a few lines a second of each kind, the first always, and one line per kind for
// what was left out; nothing is lost from the count.
TEST_F(Fault, ServerFloodOfReportedMessagesIsLimited)
{
    startWithScripted();
    Picture pic(64, 48, 4);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
    Bytes text;
    put64(text, 1);
    put32(text, 1);
    put32(text, 1);
    put32(text, 0);
    put32(text, 2);
    for (char c : std::string("hi"))
        text.push_back((uint8_t)c);
    text.push_back(0);
    struct Flood {
        int channel;
        Bytes msg;
        const char* func;
        const char* line;
    } floods[] = {
        {0, frame(7777, Bytes(8, 1)), "spice_on_main_channel_read", "main channel unhandled message type 7777"},
        {1, frame(7778, Bytes(8, 1)), "spice_on_inputs_channel_read", "inputs channel unhandled message type 7778"},
        {1, frame(SPICE_MSG_NOTIFY, text), "spice_on_common_read", "notify message: hi"},
    };
    const int count = 2000;
    long long start = nowMs();
    for (const Flood& f : floods) {
        Bytes all;
        for (int i = 0; i < count; ++i)
            all.insert(all.end(), f.msg.begin(), f.msg.end());
        ASSERT_TRUE(scriptedSend(scripted.get(), f.channel, all));
    }
    // Everything before the pings has been read once they are answered.
    for (int ch : {0, 1}) {
        ASSERT_TRUE(scriptedSend(scripted.get(), ch, pingMsg(40 + ch, 42)));
        EXPECT_TRUE(scriptedPong(scripted.get(), ch, 40 + ch, 20000)) << childOutput(&viewer.proc);
    }
    long long seconds = (nowMs() - start) / 1000 + 1;
    childSignal(&viewer.proc, SIGTERM);
    EXPECT_EQ(ended(15000), 0);
    std::string out = childOutput(&viewer.proc);
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.line);
        long long printed = 0, held = 0;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string l = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? out.size() : nl + 1;
            if (l.find(f.line) != std::string::npos)
                printed++;
            size_t at = l.find(" more lines like this left out");
            if (at != std::string::npos && l.find(f.func) != std::string::npos) {
                size_t bar = l.rfind("| ", at);
                held += atoll(l.c_str() + bar + 2);
            }
        }
        EXPECT_GE(printed, 1);
        EXPECT_LE(printed, (long long)DIAG_BURST * seconds) << out.substr(0, 4000);
        EXPECT_EQ(printed + held, count) << out.substr(0, 4000);
        printf("%s: %d messages, %lld lines printed, %lld told as left out\n", f.line, count, printed, held);
    }
}

// A server that starts a large message and then sends one byte every two seconds, each well within
// the time-out of a single read: the message as a whole gets the time-out (10 s), so the session ends
// and a close request made meanwhile ends the viewer within that bound.
TEST_F(Fault, TricklingServerIsCutOffAndTheViewerCloses)
{
    startWithScripted();
    Picture pic(64, 48, 5);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
    Bytes start = pingMsg(5, 42, 256000);
    start.resize(sizeof(SpiceDataHeader) + 12 + 10);  // the ping's record and 10 of its extra bytes
    ASSERT_TRUE(scriptedSend(scripted.get(), 0, start));
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    std::thread trickle([&] {
        const uint8_t b = 0xEE;
        while (!stop) {
            for (int i = 0; i < 20 && !stop; i++)
                sleepMs(100);
            if (stop || send(scripted->mainFd, &b, 1, MSG_NOSIGNAL) != 1)
                return;
            trickled++;
        }
    });
    sleepMs(500);
    long long closedAt = nowMs();
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = ended(30000);
    long long took = nowMs() - closedAt;
    stop = true;
    trickle.join();
    EXPECT_EQ(st, 0) << childOutput(&viewer.proc);
    EXPECT_LT(took, 20000) << "the close request waited on the trickle for longer than the read time-out";
    EXPECT_TRUE(hasChain(lines(), {"E spice_on_common_read | failed discarding enough bytes from the ping packet"}))
        << joined(lines());
    printf("trickling server (one byte every 2 s, %d bytes in all): a close request ended the viewer with status "
           "%d after %lld ms\n",
           trickled.load(), st, took);
}

TEST_F(Fault, ProducerRestartedCountsDown)
{
    startWithQemu();
    auto run = [&](const char* pattern, const char* frames) {
        Child producer;
        EXPECT_TRUE(childStart(&producer, {PRODUCER_BIN, "--shm", viewer.name, "--type", "rgb", "--size", "160x120",
                                           "--pattern", pattern, "--paced", "--frames", frames, "--start", "1"}));
        int st = -1;
        EXPECT_TRUE(childWait(&producer, 60000, &st)) << childOutput(&producer);
        EXPECT_EQ(st, 0) << childOutput(&producer);
    };
    run("gradient", "60");
    EXPECT_EQ(producerClientFrame(&viewer.region), 60u);
    // Started again: the counter goes from 60 back to 1 and every frame is still shown.
    run("bars", "25");
    EXPECT_EQ(producerClientFrame(&viewer.region), 25u);
    Picture bars(160, 120, 0);
    producerDrawBars(&bars.p);
    std::string why;
    EXPECT_TRUE(viewerShows(&viewer, bars, &why)) << why;
    EXPECT_EQ(childOutput(&viewer.proc).find("dropped"), std::string::npos) << childOutput(&viewer.proc);
    printf("producer ran to 60, started again from 1 to 25: all shown, the last acknowledged\n");
}

// The guest floods the log: two bad headers in turn as fast as it can for two seconds (each pass
// used to print a "frame refused" line, thousands a second), then frames whose counter steps by 2
// (one "dropped" line each). The viewer prints a few lines a second of each kind and tells the rest
// in "left out" lines; every dropped frame is accounted for.
TEST_F(Fault, GuestFloodOfLinesIsLimited)
{
    startWithQemu();
    Picture pic(64, 48, 5);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
    PLORATHeader bad[2];
    const ProducerFormat base = {FRAME_TYPE_RGB, FRAME_COMP_NONE, 64, 64, 0};
    for (PLORATHeader& h : bad)
        producerHeader(&base, &h);
    bad[0].stride = 65;                                         // stride above the width
    bad[1].frameType = FRAME_TYPE_ARGB;
    bad[1].width = bad[1].height = bad[1].stride = 4096;        // runs past the region
    long long start = nowMs();
    uint64_t counter = 2;
    long written = 0;
    while (nowMs() - start < 2000) {
        ASSERT_TRUE(producerWriteRaw(&viewer.region, &bad[counter % 2], nullptr, 0, counter));
        ++counter;
        ++written;
        usleep(50);
    }
    // Then a free-running producer whose counter steps by 2: each frame shown reports one dropped.
    const int stepped = 200;
    for (int i = 0; i < stepped; ++i) {
        counter += 2;
        ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, counter)) << i;
    }
    long long seconds = (nowMs() - start) / 1000 + 1;
    childSignal(&viewer.proc, SIGTERM);
    EXPECT_EQ(ended(15000), 0);

    std::string out = childOutput(&viewer.proc);
    long long refusedLines = 0, droppedLines = 0, droppedHeld = 0, refusedHeld = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string l = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (l.rfind("[W] renderThread", 0) == 0 && l.find("| frame refused:") != std::string::npos)
            refusedLines++;
        if (l.rfind("[I] renderThread", 0) == 0 && l.find("| dropped ") != std::string::npos)
            droppedLines++;
        size_t at = l.find(" more lines like this left out");
        if (at != std::string::npos && l.find(" renderThread ") != std::string::npos) {
            long long n = atoll(l.c_str() + l.rfind("| ", at) + 2);
            (l[1] == 'W' ? refusedHeld : droppedHeld) += n;
        }
    }
    printf("%ld bad headers in 2 s: %lld refusal lines, %lld told as left out; %d frames stepping by 2: "
           "%lld dropped lines, %lld told as left out; %lld s in all\n",
           written, refusedLines, refusedHeld, stepped, droppedLines, droppedHeld, seconds);
    EXPECT_GE(refusedLines, 1);
    EXPECT_LE(refusedLines, (long long)DIAG_BURST * seconds) << out.substr(0, 4000);
    EXPECT_LE(refusedLines + refusedHeld, written);
    EXPECT_GE(droppedLines, 1);
    EXPECT_LE(droppedLines, (long long)DIAG_BURST * seconds) << out.substr(0, 4000);
    // The first stepped frame skipped the refused counters too; every one of them reports a skip.
    EXPECT_EQ(droppedLines + droppedHeld, stepped) << out.substr(0, 4000);
}

TEST_F(Fault, MagicClearedKeepsTheLastPicture)
{
    startWithQemu();
    Picture a(100, 80, 5), b(100, 80, 6), c(100, 80, 7);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_ARGB, FRAME_COMP_NONE, a, 1)) << childOutput(&viewer.proc);
    memset(viewer.region.hdr->magic, 0, PLORAT_MAGIC_LEN);
    // While it is gone, frames come and go (the producer writes them with the magic still cleared).
    for (uint64_t counter = 2; counter <= 5; ++counter) {
        size_t len = 0;
        ASSERT_TRUE(producerConvert(FRAME_TYPE_ARGB, &(counter % 2 ? b : c).p, nullptr, 0, viewer.region.data,
                                    PLORAT_DATA_MAX, &len));
        PLORATHeader h = *viewer.region.hdr;
        memset(h.magic, 0, PLORAT_MAGIC_LEN);
        ASSERT_TRUE(producerWriteRaw(&viewer.region, &h, viewer.region.data, len, counter));
        EXPECT_FALSE(producerWaitClient(&viewer.region, counter, 150, nullptr)) << "shown without its magic";
    }
    std::string why;
    EXPECT_TRUE(viewerShows(&viewer, a, &why)) << "the last picture was not kept: " << why;
    EXPECT_EQ(producerClientFrame(&viewer.region), 1u);
    // The magic is back with the next frame, which is shown.
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_ARGB, FRAME_COMP_NONE, c, 6)) << childOutput(&viewer.proc);
    EXPECT_TRUE(viewerShows(&viewer, c, &why)) << why;
    printf("magic cleared for 4 frames: none shown, the last picture kept; the frame after it came back shown\n");
}

TEST_F(Fault, SigtermWhileFramesAndInputFlow)
{
    startWithQemu();
    Picture pic(160, 120, 8);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
    focus();
    Burst burst;
    burstStart(&burst, &viewer.region, 2, 3);
    Storm storm;
    stormStart(&storm, gX.display);
    ASSERT_TRUE(spiceServerSaw(&qemu, "key qcode a, down 1", 15000)) << spiceServerOutput(&qemu);
    ASSERT_TRUE(showing(&viewer, 200)) << childOutput(&viewer.proc);
    childSignal(&viewer.proc, SIGTERM);
    int st = ended(15000);
    stormStop(&storm);
    burstStop(&burst);
    EXPECT_EQ(st, 0) << childOutput(&viewer.proc);
    // The region stays, with the counter of a frame that was shown.
    struct stat sb;
    ASSERT_EQ(stat(("/dev/shm/" + viewer.name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)PLORAT_REGION_SIZE);
    uint64_t shown = producerClientFrame(&viewer.region);
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, burst.written.load());
    printf("SIGTERM with frames (%llu written, %llu last shown) and input flowing: status %d\n",
           (unsigned long long)burst.written.load(), (unsigned long long)shown, st);
}

TEST_F(Fault, CloseRequestDuringABurstOfFrames)
{
    startWithQemu();
    Picture pic(160, 120, 9);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, pic, 1)) << childOutput(&viewer.proc);
    Burst burst;
    burstStart(&burst, &viewer.region, 2, 2);
    while (burst.written < 200 && childRunning(&viewer.proc))
        sleepMs(5);
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = ended(15000);
    burstStop(&burst);
    EXPECT_EQ(st, 0) << childOutput(&viewer.proc);
    printf("close request in a burst of %llu frames changing format every 2: status %d\n",
           (unsigned long long)burst.written.load(), st);
}

TEST_F(Fault, SoakWithFormatChangesAndAnInputStorm)
{
    const long frames = envNumber("PLORAT_SOAK_FRAMES", 10000);
    // AddressSanitizer keeps freed memory aside (256 MiB by default) to catch late uses; a small
    // quarantine keeps that from looking like growth. LeakSanitizer still checks at the exit.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    startWithQemu({"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16"});
    Pictures pics;
    focus();
    Storm storm;
    stormStart(&storm, gX.display);

    const int every = 4;  // frames between format changes
    // Resident memory is taken once every format has been made twice (what a format costs is in),
    // and, as the start of the comparison, after a tenth of the run: by then the allocators' caches
    // (and AddressSanitizer's quarantine of freed blocks) have filled.
    const long firstAt = 2 * every * (long)kFormatCount, warmAt = std::max(firstAt, frames / 10);
    long firstKiB = 0, startKiB = 0, peakKiB = 0;
    long long began = nowMs();
    for (long n = 1; n <= frames; ++n) {
        size_t format = (size_t)(n / every) % kFormatCount;
        ASSERT_TRUE(pics.write(&viewer.region, format, (uint64_t)n));
        ASSERT_TRUE(producerWaitClient(&viewer.region, (uint64_t)n, 10000, nullptr))
            << "frame " << n << " not shown\n" << childOutput(&viewer.proc);
        if (n == firstAt)
            firstKiB = residentKiB(viewer.proc.pid);
        if (n == warmAt)
            startKiB = residentKiB(viewer.proc.pid);
        if (n % 500 == 0)
            peakKiB = std::max(peakKiB, residentKiB(viewer.proc.pid));
    }
    long endKiB = residentKiB(viewer.proc.pid);
    long long took = nowMs() - began;
    stormStop(&storm);

    // Still right at the end: a known picture, exactly.
    Picture last(90, 70, 10);
    ASSERT_TRUE(viewerShow(&viewer, FRAME_TYPE_RGB, FRAME_COMP_NONE, last, (uint64_t)frames + 1));
    std::string why;
    EXPECT_TRUE(viewerShows(&viewer, last, &why)) << why;
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = ended(30000);
    EXPECT_EQ(st, 0) << "exit status (LeakSanitizer reports a leak with 23):\n" << childOutput(&viewer.proc);
    EXPECT_NE(spiceServerOutput(&qemu).find("key qcode a, down 1"), std::string::npos) << "the storm did not arrive";

    printf("soak: %ld frames in %lld ms, format changed every %d frames (%ld changes), %ld input events sent; "
           "resident memory %ld KiB after %ld frames, %ld KiB after %ld, %ld KiB at the end (peak seen %ld KiB); "
           "exit status %d%s\n",
           frames, took, every, frames / every, storm.events.load(), firstKiB, firstAt, startKiB, warmAt, endKiB,
           peakKiB, st,
#if defined(__SANITIZE_ADDRESS__)
           ", LeakSanitizer found no leak at exit"
#else
           ""
#endif
    );
    // Flat: no growth with the frames. A few MiB of slack for the allocator's own bookkeeping.
    EXPECT_LE(endKiB, startKiB + 8 * 1024) << "resident memory grew from " << startKiB << " to " << endKiB << " KiB";
}

}  // namespace
