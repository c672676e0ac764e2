// The client against a real SPICE server: QEMU without a guest, on a free loopback port, tracing
// every input event it receives on its standard error.
#include "fixture.h"
#include "qemu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Qemu : ::testing::Test {
    void SetUp() override { spice_reset(); }
    void TearDown() override
    {
        spice_reset();
        spiceServerStop(&server);
    }

    // Starts QEMU with SPICE on a free port, with a password when `password` is not empty.
    void start(const std::string& password = "")
    {
        std::string why;
        ASSERT_TRUE(spiceServerStart(&server, password, &why)) << "QEMU did not start: " << why;
        port = server.port;
    }

    std::string log() { return spiceServerOutput(&server); }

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

    SpiceServer server;
    uint16_t port = 0;
    size_t cursor = 0;
};

TEST_F(Qemu, EveryInputReachesTheServer)
{
    start();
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
    start("Zebra-Quartz-91");

    connect("Zebra-Quartz-91");
    spice_disconnect();

    spice_reset();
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
    start();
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
