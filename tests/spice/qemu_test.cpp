// The client against a real SPICE server: QEMU without a guest, on a free loopback port, tracing
// every input event it receives on its standard error.
#include "fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A free loopback port, as the kernel hands one out; QEMU binds it a moment later.
uint16_t freePort()
{
    uint16_t port = 0;
    int fd = listenLoopback(port);
    close(fd);
    return port;
}

bool listening(uint16_t port)
{
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X 00000000:0000 0A", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line))
        if (line.find(want) != std::string::npos)
            return true;
    return false;
}

struct Qemu : ::testing::Test {
    void SetUp() override { resetSpice(); }
    void TearDown() override
    {
        resetSpice();
        stop();
    }

    // Starts QEMU with SPICE on a free port; `spiceOpts` follow "port=P,addr=127.0.0.1,".
    void start(const std::string& spiceOpts, const std::vector<std::string>& extra = {})
    {
        for (int attempt = 0; attempt < 5 && pid <= 0; attempt++) {
            port = freePort();
            char path[] = "/tmp/spice-qemu-XXXXXX";
            int errFd = mkstemp(path);
            ASSERT_GE(errFd, 0);
            errPath = path;

            std::vector<std::string> args = {"qemu-system-x86_64", "-machine", "pc", "-nodefaults", "-display",
                                             "none", "-vga", "none", "-monitor", "none", "-serial", "none"};
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"-spice", "port=" + std::to_string(port) + ",addr=127.0.0.1," + spiceOpts,
                                     "-trace", "input_event_*"});
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);

            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test program that dies
                int null = open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(errFd, STDERR_FILENO);
                execvp(argv[0], argv.data());
                _exit(127);
            }
            close(errFd);
            pid = child;

            // Up when the port listens; gone when QEMU gave up (say the port was taken meanwhile).
            auto deadline = Clock::now() + std::chrono::seconds(60);
            while (!listening(port) && Clock::now() < deadline) {
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 127)
                        << "qemu-system-x86_64 could not be run (package qemu-system-x86)";
                    pid = 0;
                    unlink(errPath.c_str());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_GT(pid, 0) << "QEMU did not start: " << log();
        ASSERT_TRUE(listening(port)) << log();
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid = 0;
        }
        if (!errPath.empty())
            unlink(errPath.c_str());
        errPath.clear();
    }

    std::string log()
    {
        std::ifstream f(errPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Waits for `text` in QEMU's log behind the last one found, so that events are matched in order.
    bool seen(const std::string& text)
    {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        do {
            size_t at = log().find(text, cursor);
            if (at != std::string::npos) {
                cursor = at + text.size();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < deadline);
        return false;
    }

    // Connects and drives the session until both channels are linked and the inputs init is in.
    void connect(const char* password)
    {
        ASSERT_TRUE(spice_connect("127.0.0.1", port, password));
        for (int i = 0; i < 30 && !spice_ready(); i++)
            ASSERT_TRUE(spice_process());
        ASSERT_TRUE(spice_ready());
        EXPECT_NE(spice.sessionID, 0u);
        for (int i = 0; i < 30 && !spice.scInputs.initDone; i++)
            ASSERT_TRUE(spice_process());
        ASSERT_TRUE(spice.scInputs.initDone);
    }

    pid_t pid = 0;
    uint16_t port = 0;
    std::string errPath;
    size_t cursor = 0;
};

TEST_F(Qemu, EveryInputReachesTheServer)
{
    start("disable-ticketing=on");
    connect("");

    struct {
        const char* what;
        bool (*op)();
        std::vector<std::string> events;
    } const cases[] = {
        {"key a", [] { return spice_key_down(0x1E) && spice_key_up(0x1E); },
         {"key qcode a, down 1", "key qcode a, down 0"}},
        {"extended key Up", [] { return spice_key_down(0xE048) && spice_key_up(0xE048); },
         {"key qcode up, down 1", "key qcode up, down 0"}},
        {"right Ctrl", [] { return spice_key_down(0xE01D) && spice_key_up(0xE01D); },
         {"key qcode ctrl_r, down 1", "key qcode ctrl_r, down 0"}},
        {"left button", [] { return spice_mouse_press(SPICE_MOUSE_BUTTON_LEFT) && spice_mouse_release(SPICE_MOUSE_BUTTON_LEFT); },
         {"button left, down 1", "button left, down 0"}},
        {"right button", [] { return spice_mouse_press(SPICE_MOUSE_BUTTON_RIGHT) && spice_mouse_release(SPICE_MOUSE_BUTTON_RIGHT); },
         {"button right, down 1", "button right, down 0"}},
        {"wheel up", [] { return spice_mouse_press(SPICE_MOUSE_BUTTON_UP) && spice_mouse_release(SPICE_MOUSE_BUTTON_UP); },
         {"button wheel-up, down 1", "button wheel-up, down 0"}},
        {"wheel down", [] { return spice_mouse_press(SPICE_MOUSE_BUTTON_DOWN) && spice_mouse_release(SPICE_MOUSE_BUTTON_DOWN); },
         {"button wheel-down, down 1", "button wheel-down, down 0"}},
        {"relative motion", [] { return spice_mouse_motion(-3, 2); }, {"axis x, value -3", "axis y, value 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.op());
        for (const std::string& e : c.events)
            EXPECT_TRUE(seen(e)) << "no \"" << e << "\" in:\n" << log().substr(cursor);
    }
    EXPECT_EQ(spice.mouse.buttonState, 0u);
    spice_disconnect();
}

TEST_F(Qemu, PasswordRightAndWrong)
{
    start("password-secret=pw", {"-object", "secret,id=pw,data=Zebra-Quartz-91"});

    connect("Zebra-Quartz-91");
    spice_disconnect();

    resetSpice();
    StderrCapture cap;
    EXPECT_FALSE(spice_connect("127.0.0.1", port, "Zebra-Quartz-19"));
    EXPECT_EQ(diagLines(cap.text()), (std::vector<std::string>{"E spice_connect_channel | connect code error 7",
                                                                "E spice_connect | connect main channel failed"}));
    EXPECT_EQ(cap.text().find("Zebra"), std::string::npos);
    EXPECT_FALSE(spice.scMain.connected);
}

// The server pings the main channel after the init (once with 256,000 bytes behind the record);
// the session answers and keeps going for several seconds of protocol steps.
TEST_F(Qemu, SessionSurvivesThePings)
{
    start("disable-ticketing=on");
    connect("");
    const uint32_t serialAtInit = spice.scMain.serial;  // the mouse mode request, if one was sent

    auto until = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < until)
        ASSERT_TRUE(spice_process());
    EXPECT_TRUE(spice_ready());
    EXPECT_GE(spice.scMain.serial, serialAtInit + 2) << "no pongs were sent";

    ASSERT_TRUE(spice_key_down(0x1E));
    ASSERT_TRUE(spice_key_up(0x1E));
    EXPECT_TRUE(seen("key qcode a, down 0")) << log();
    spice_disconnect();
}

}  // namespace
