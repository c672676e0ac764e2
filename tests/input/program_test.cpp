// The whole viewer under Xvfb against QEMU's SPICE server: input typed and clicked with xdotool must
// arrive as QEMU's own input events; the session's failures must end the viewer cleanly.
#include "producer.h"
#include "proc.h"
#include "qemu.h"
#include "xserver_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

class Program : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (childRunning(&viewer)) {
            EXPECT_EQ(childTerminate(&viewer, 10000), 0) << "viewer did not end cleanly on SIGTERM";
        }
        spiceServerStop(&server);
        if (region.base)
            producerClose(&region);
        if (!name.empty())
            producerRemove(name.c_str());
    }

    void startServer(const std::string& password = "")
    {
        std::string why;
        ASSERT_TRUE(spiceServerStart(&server, password, &why)) << why;
    }

    // The viewer on a region that already shows a 320 x 240 frame.
    void startViewer(std::vector<std::string> env = {}, const char* viewerBin = PLORAT_BIN)
    {
        name = uniqueName("plorat-pt");
        ASSERT_TRUE(producerOpen(&region, name.c_str()));
        ProducerPicture pic{};
        ASSERT_TRUE(producerPictureAlloc(&pic, 320, 240));
        producerDrawBars(&pic);
        ASSERT_TRUE(producerWritePicture(&region, FRAME_TYPE_ARGB, FRAME_COMP_NONE, 0, &pic, nullptr, nullptr, 1));
        producerPictureFree(&pic);
        env.push_back("DISPLAY=" + gX.display);
        env.push_back("SDL_VIDEODRIVER=x11");
        ASSERT_TRUE(childStart(&viewer, {viewerBin, "--shm", name, "--port", std::to_string(server.port)}, env));
    }

    bool windowShown()
    {
        long long end = nowMs() + 15000;
        WindowShot s;
        while (nowMs() < end && childRunning(&viewer)) {
            if (xserverGrab(gX.display, kTitle, &s) && s.width == 320)
                return true;
            sleepMs(20);
        }
        return false;
    }

    // Focuses the viewer's window, so that keys typed reach it.
    void focus()
    {
        ASSERT_TRUE(xdotool(gX.display, {"search", "--sync", "--name", kTitle, "windowfocus", "--sync"}));
    }

    std::string name;
    ProducerRegion region{};
    SpiceServer server;
    Child viewer;
};

// The trace line QEMU prints for an input event it received, without the console number.
std::string qcode(const char* code, int down)
{
    return std::string("key qcode ") + code + ", down " + std::to_string(down);
}
std::string btn(const char* name, int down)
{
    return std::string("button ") + name + ", down " + std::to_string(down);
}

// The sum of the relative motion QEMU traced on one axis.
int motionSum(const std::string& trace, const char* axis)
{
    std::string key = std::string("axis ") + axis + ", value ";
    int sum = 0;
    for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1))
        sum += atoi(trace.c_str() + at + key.size());
    return sum;
}

TEST_F(Program, KeysPointerButtonsAndWheelReachTheGuest)
{
    startServer();
    startViewer();
    ASSERT_TRUE(windowShown()) << childOutput(&viewer);
    focus();

    struct Typed {
        const char* keysym;
        const char* code;
    } typed[] = {{"a", "a"}, {"Up", "up"}, {"Control_R", "ctrl_r"}, {"Return", "ret"}, {"F12", "f12"}};
    for (const Typed& t : typed) {
        ASSERT_TRUE(xdotool(gX.display, {"key", t.keysym}));
        EXPECT_TRUE(spiceServerSaw(&server, qcode(t.code, 1), 10000)) << t.keysym << "\n" << spiceServerOutput(&server);
        EXPECT_TRUE(spiceServerSaw(&server, qcode(t.code, 0), 10000)) << t.keysym;
    }

    struct Clicked {
        const char* xbutton;
        const char* name;
    } clicked[] = {{"1", "left"}, {"3", "right"}, {"2", "middle"}, {"4", "wheel-up"}, {"5", "wheel-down"}};
    for (const Clicked& c : clicked) {
        ASSERT_TRUE(xdotool(gX.display, {"click", c.xbutton}));
        EXPECT_TRUE(spiceServerSaw(&server, btn(c.name, 1), 10000)) << c.name << "\n" << spiceServerOutput(&server);
        EXPECT_TRUE(spiceServerSaw(&server, btn(c.name, 0), 10000)) << c.name;
    }

    // Server mouse mode: the pointer's relative motion, as the guest's mouse gets it; the events' sum,
    // since a busy machine may deliver it in more than one. On a loaded 2-core machine the X server
    // was seen to hand SDL a warped pointer's motion as zero motions only, so the motion is made again
    // (at most five times) when nothing of it arrives; what arrives must be exact.
    int dx = 0, dy = 0;
    for (int attempt = 0; attempt < 5 && (dx != -7 || dy != 4); ++attempt) {
        size_t mark = spiceServerOutput(&server).size();
        ASSERT_TRUE(xdotool(gX.display, {"mousemove_relative", "--", "-7", "4"}));
        for (long long end = nowMs() + 3000; nowMs() < end && (dx != -7 || dy != 4); sleepMs(20)) {
            dx = motionSum(spiceServerOutput(&server).substr(mark), "x");
            dy = motionSum(spiceServerOutput(&server).substr(mark), "y");
        }
        if (dx || dy)
            break;
    }
    EXPECT_EQ(dx, -7) << spiceServerOutput(&server);
    EXPECT_EQ(dy, 4);
}

TEST_F(Program, ScrollLockNeverReachesTheGuest)
{
    startServer();
    startViewer();
    ASSERT_TRUE(windowShown()) << childOutput(&viewer);
    focus();
    // Scroll Lock twice (client mode and back), then a marker key to know everything before it arrived.
    ASSERT_TRUE(xdotool(gX.display, {"key", "Scroll_Lock", "Scroll_Lock", "b"}));
    ASSERT_TRUE(spiceServerSaw(&server, qcode("b", 0), 10000)) << spiceServerOutput(&server);
    EXPECT_EQ(spiceServerOutput(&server).find("scroll_lock"), std::string::npos) << spiceServerOutput(&server);
}

TEST_F(Program, PasswordRightAndWrong)
{
    startServer("s3cret-pw");
    startViewer({"PLORAT_PASSWORD=s3cret-pw"});
    ASSERT_TRUE(windowShown()) << childOutput(&viewer);
    EXPECT_EQ(childOutput(&viewer).find("s3cret-pw"), std::string::npos);
    childSignal(&viewer, SIGTERM);
    int st = -1;
    ASSERT_TRUE(childWait(&viewer, 10000, &st));
    EXPECT_EQ(st, 0);
    producerClose(&region);
    producerRemove(name.c_str());

    startViewer({"PLORAT_PASSWORD=not-the-one"});
    ASSERT_TRUE(childWait(&viewer, 30000, &st)) << childOutput(&viewer);
    EXPECT_EQ(st, 1);  // a viewer that could not start
    std::string out = childOutput(&viewer);
    EXPECT_NE(out.find("| connect code error 7"), std::string::npos) << out;
    EXPECT_NE(out.find("| Failed to connect to spice server"), std::string::npos) << out;
    EXPECT_EQ(out.find("not-the-one"), std::string::npos) << "the password was printed";
    EXPECT_EQ(out.find("SDL_Init"), std::string::npos);
    WindowShot s;
    EXPECT_FALSE(xserverGrab(gX.display, kTitle, &s)) << "a window was shown";
}

TEST_F(Program, PasswordFromAFile)
{
    startServer("from-a-file");
    std::string path = "/tmp/" + uniqueName("plorat-pw");
    {
        std::ofstream f(path);
        f << "from-a-file\n";
    }
    // The file wins over the environment.
    name = uniqueName("plorat-pt");
    ASSERT_TRUE(producerOpen(&region, name.c_str()));
    ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", name, "--port", std::to_string(server.port),
                                     "--password-file", path},
                           {"DISPLAY=" + gX.display, "SDL_VIDEODRIVER=x11", "PLORAT_PASSWORD=wrong"}));
    EXPECT_TRUE(xdotool(gX.display, {"search", "--sync", "--name", kTitle})) << childOutput(&viewer);
    unlink(path.c_str());
}

TEST_F(Program, NoServerListening)
{
    startServer();
    uint16_t port = server.port;
    spiceServerStop(&server);  // nothing listens there any more
    name = uniqueName("plorat-pt");
    Child c;
    ASSERT_TRUE(childStart(&c, {PLORAT_BIN, "--shm", name, "--port", std::to_string(port)},
                           {"DISPLAY=" + gX.display, "SDL_VIDEODRIVER=x11"}));
    int st = -1;
    ASSERT_TRUE(childWait(&c, 30000, &st));
    EXPECT_EQ(st, 1);
    std::string out = childOutput(&c);
    size_t a = out.find("| socket connect failure"), b = out.find("| connect main channel failed"),
           d = out.find("| Failed to connect to spice server");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && d != std::string::npos && a < b && b < d) << out;
    struct stat sb;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)PLORAT_REGION_SIZE);
}

TEST_F(Program, ServerKilledMidSessionEndsTheViewer)
{
    startServer();
    startViewer();
    ASSERT_TRUE(windowShown()) << childOutput(&viewer);
    long long killedAt = nowMs();
    childKill(&server.proc);
    int st = -1;
    ASSERT_TRUE(childWait(&viewer, 15000, &st)) << childOutput(&viewer);
    printf("viewer ended %lld ms after the server was killed\n", nowMs() - killedAt);
    EXPECT_EQ(st, 1);  // a failure ended it
    EXPECT_NE(childOutput(&viewer).find("spiceThread                    : "), std::string::npos);
    EXPECT_NE(childOutput(&viewer).find("| Failed to process spice messages"), std::string::npos) << childOutput(&viewer);
}

TEST_F(Program, ClosingTheWindowEndsWithStatusZero)
{
    startServer();
    startViewer();
    ASSERT_TRUE(windowShown()) << childOutput(&viewer);
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = -1;
    ASSERT_TRUE(childWait(&viewer, 15000, &st)) << childOutput(&viewer);
    EXPECT_EQ(st, 0);
}

// The program built with ThreadSanitizer (make test builds it and names it in PLORAT_TSAN_BIN): frames
// arriving in bursts with format changes while input is typed and clicked, then a close request.
TEST_F(Program, NoDataRacesWhileFramesAndInputFlow)
{
    const char* tsan = getenv("PLORAT_TSAN_BIN");
    if (!tsan || !*tsan)
        GTEST_SKIP() << "PLORAT_TSAN_BIN is not set (make test sets it)";
    startServer();
    // The suppressions cover Mesa's rasteriser threads only (see the file).
    startViewer({"TSAN_OPTIONS=halt_on_error=0 second_deadlock_stack=1 suppressions=" TSAN_SUPPRESSIONS}, tsan);
    ASSERT_TRUE(windowShown()) << childOutput(&viewer);
    focus();

    std::vector<Child> producers(2);
    const char* formats[][3] = {{"rgb", "333x211", "--rle"}, {"xor", "640x480", "--rle"}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(childStart(&producers[i], {PRODUCER_BIN, "--shm", name, "--type", formats[i][0], "--size",
                                               formats[i][1], formats[i][2], "--fps", "120", "--frames", "200",
                                               "--start", i ? "1" : "2"}));
        ASSERT_TRUE(xdotool(gX.display, {"key", "a", "b", "Up", "Scroll_Lock", "Scroll_Lock"}));
        ASSERT_TRUE(xdotool(gX.display, {"click", "1", "click", "4", "mousemove_relative", "3", "3"}));
        int st = -1;
        ASSERT_TRUE(childWait(&producers[i], 60000, &st));
    }
    ASSERT_TRUE(spiceServerSaw(&server, "button wheel-up, down 0", 10000)) << spiceServerOutput(&server);
    ASSERT_TRUE(xserverRequestClose(gX.display, kTitle));
    int st = -1;
    ASSERT_TRUE(childWait(&viewer, 30000, &st)) << childOutput(&viewer);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(childOutput(&viewer).find("ThreadSanitizer"), std::string::npos) << childOutput(&viewer);
}

TEST(ProgramSettings, BadSettingsAreRefusedBeforeConnecting)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* says;
    } cases[] = {
        {{"--host", "localhost"}, {}, "is not a dotted IPv4 address"},
        {{}, {"PLORAT_HOST=10.0.0"}, "is not a dotted IPv4 address"},
        {{"--port", "0"}, {}, "is not a port from 1 to 65535"},
        {{"--port", "65536"}, {}, "is not a port from 1 to 65535"},
        {{}, {"PLORAT_PORT=59o0"}, "is not a port from 1 to 65535"},
        {{}, {"PLORAT_PASSWORD=" + std::string(32, 'x')}, "longer than 31 characters"},
        {{"--password-file", "/nonexistent/pw"}, {}, "cannot read the password file"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = {PLORAT_BIN};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        Child c;
        ASSERT_TRUE(childStart(&c, argv, k.env));
        int st = -1;
        ASSERT_TRUE(childWait(&c, 10000, &st));
        std::string out = childOutput(&c);
        EXPECT_EQ(st, 2) << out;
        EXPECT_NE(out.find(k.says), std::string::npos) << out;
        EXPECT_EQ(out.find("socket"), std::string::npos) << "it tried to connect: " << out;
        EXPECT_EQ(out.find(std::string(32, 'x')), std::string::npos) << "the password was printed";
    }
}

// A password file must be a regular file, reached through symbolic links or not. Anything else is
// refused before a connection is tried: a directory used to read as an empty password, a FIFO
// without a writer held start-up for ever.
TEST(ProgramSettings, PasswordFilesThatAreNotRegularFiles)
{
    std::string dir = "/tmp/" + uniqueName("plorat-pwkinds");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string regular = dir + "/regular", fifo = dir + "/fifo", sub = dir + "/dir", sock = dir + "/sock";
    { std::ofstream(regular) << "secret\n"; }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sfd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(sfd, (sockaddr*)&sa, sizeof sa), 0);
    ASSERT_EQ(symlink(sub.c_str(), (dir + "/to-dir").c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (dir + "/to-fifo").c_str()), 0);
    ASSERT_EQ(symlink(regular.c_str(), (dir + "/to-regular").c_str()), 0);

    struct Case {
        std::string path;
        const char* says;  // nullptr: accepted, so the viewer goes on to connect
    } cases[] = {
        {sub, "is not a regular file"},
        {fifo, "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {dir + "/to-dir", "is not a regular file"},
        {dir + "/to-fifo", "is not a regular file"},
        {sock, "cannot read the password file"},
        {regular, nullptr},
        {dir + "/to-regular", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        Child c;
        std::string shm = uniqueName("plorat-pwkinds");
        ASSERT_TRUE(childStart(&c, {PLORAT_BIN, "--password-file", k.path, "--port", "1", "--shm", shm}));
        int st = -1;
        bool ended = childWait(&c, 10000, &st);
        childKill(&c);
        std::string out = childOutput(&c);
        unlink(("/dev/shm/" + shm).c_str());
        ASSERT_TRUE(ended) << "start-up hangs: " << out;
        if (k.says) {
            EXPECT_EQ(st, 2) << out;
            EXPECT_NE(out.find(k.says), std::string::npos) << out;
            EXPECT_EQ(out.find("socket"), std::string::npos) << "it tried to connect: " << out;
        } else {
            EXPECT_EQ(st, 1) << out;  // accepted, then no server: a failed start
            EXPECT_NE(out.find("| socket connect failure"), std::string::npos) << out;
        }
    }
    close(sfd);
    for (const char* f : {"/regular", "/fifo", "/sock", "/to-dir", "/to-fifo", "/to-regular"})
        unlink((dir + f).c_str());
    rmdir(sub.c_str());
    rmdir(dir.c_str());
}

TEST(ProgramSettings, CommandLineWinsOverEnvironment)
{
    // Two listeners on the loopback address: the command line names one, the environment the other
    // (with another host). The viewer must connect to the command line's host and port; the test then
    // closes the connection, so that the link fails and the viewer ends.
    LoopbackListener named, other;
    ASSERT_TRUE(loopbackListen(&named));
    ASSERT_TRUE(loopbackListen(&other));
    const std::string shm = uniqueName("plorat-env");
    Child c;
    ASSERT_TRUE(childStart(&c, {PLORAT_BIN, "--port", std::to_string(named.port), "--host", "127.0.0.1"},
                           {"PLORAT_PORT=" + std::to_string(other.port), "PLORAT_HOST=127.0.0.2",
                            "PLORAT_SHM=" + shm}));
    EXPECT_TRUE(loopbackAccepted(&named, 20000)) << "no connection to the command line's address\n"
                                                 << childOutput(&c);
    int st = -1;
    ASSERT_TRUE(childWait(&c, 30000, &st)) << childOutput(&c);
    EXPECT_EQ(st, 1);
    EXPECT_FALSE(loopbackAccepted(&other, 0)) << "it connected to the environment's port";
    producerRemove(shm.c_str());
}

// Standard error is a pipe whose reader has already gone when the viewer writes its lines (the
// reader `true` ends at once): the lines are lost, the program is not killed by SIGPIPE (status 141)
// but ends as after any failed start, with status 1.
TEST(ProgramSettings, DiagnosticsToAPipeWithoutAReaderDoNotKill)
{
    const std::string script = "( sleep 0.5; exec \"$0\" --port 1 --shm \"$1\" ) 2>&1 | true; echo \"viewer status ${PIPESTATUS[0]}\"";
    Child c;
    ASSERT_TRUE(childStart(&c, {"/bin/bash", "-c", script, PLORAT_BIN, uniqueName("plorat-pipe")}));
    int st = -1;
    ASSERT_TRUE(childWait(&c, 30000, &st));
    EXPECT_EQ(st, 0);
    EXPECT_NE(childOutput(&c).find("viewer status 1\n"), std::string::npos) << childOutput(&c);
}

}  // namespace

namespace {

// A link server that takes the client's link message, then says nothing (silent) or sends bytes of
// a link answer one every 300 ms (trickling): each byte well within the read time-out, so only a stop
// ends the client's wait before its 10 s.
TEST(ProgramStop, SigtermDuringTheLinkEndsTheViewerAtOnce)
{
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling server" : "silent server");
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        ASSERT_EQ(bind(lfd, (sockaddr*)&a, sizeof a), 0);
        ASSERT_EQ(listen(lfd, 4), 0);
        ASSERT_EQ(getsockname(lfd, (sockaddr*)&a, &alen), 0);

        std::atomic<bool> linkSeen{false}, done{false};
        std::thread server([&] {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1)
                return;
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            uint8_t link[34];
            size_t got = 0;
            while (fd >= 0 && got < sizeof link) {
                ssize_t n = read(fd, link + got, sizeof link - got);
                if (n <= 0)
                    break;
                got += (size_t)n;
            }
            linkSeen = got == sizeof link;
            const uint8_t answer[] = {'R', 'E', 'D', 'Q', 2, 0, 0, 0, 2, 0, 0, 0, 186, 0, 0, 0};
            for (size_t i = 0; !done; i++) {
                sleepMs(300);
                if (trickle && i < sizeof answer && send(fd, &answer[i], 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            if (fd >= 0)
                close(fd);
        });

        std::string name = uniqueName("plorat-stop");
        Child viewer;
        ASSERT_TRUE(childStart(&viewer, {PLORAT_BIN, "--shm", name, "--port", std::to_string(ntohs(a.sin_port))},
                               {"DISPLAY=:59999", "SDL_VIDEODRIVER=x11"}));
        for (long long end = nowMs() + 10000; !linkSeen && nowMs() < end;)
            sleepMs(10);
        EXPECT_TRUE(linkSeen) << childOutput(&viewer);
        sleepMs(1000);  // into the wait for the answer (with a trickle: some of its bytes in)
        ASSERT_TRUE(childRunning(&viewer)) << childOutput(&viewer);
        long long at = nowMs();
        childSignal(&viewer, SIGTERM);
        int st = -1;
        bool ended = childWait(&viewer, 5000, &st);
        long long took = nowMs() - at;
        done = true;
        server.join();
        close(lfd);
        producerRemove(name.c_str());
        ASSERT_TRUE(ended) << childOutput(&viewer);
        EXPECT_EQ(st, 0) << childOutput(&viewer);
        EXPECT_LT(took, 1000) << childOutput(&viewer);
        // Start-up unwound as after a failed link: nothing more was tried.
        EXPECT_NE(childOutput(&viewer).find("| Failed to connect to spice server"), std::string::npos)
            << childOutput(&viewer);
        printf("SIGTERM during the link with a %s server: the viewer ended after %lld ms, status %d\n",
               trickle ? "trickling" : "silent", took, st);
    }
}

}  // namespace
