// The key table and the event loop's translation: synthetic window events in, the exact messages
// that reach a scripted server out.
#include "fixture.h"
#include "input.h"
#include "kb.h"
#include "state.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// One key and the code it must translate to. A code above 0xFF holds the prefix 0xE0 in its upper
// byte and the key's own code in the lower.
struct KeyCase {
    SDL_Scancode sc;
    uint32_t want;
};

TEST(KeyTable, Translations)
{
    // Two keys may share a code, as BACKSLASH and NONUSHASH do with 0x2B. INSERT and KP_0 differ
    // by the prefix alone: 0xE052 against 0x52.
    const KeyCase cases[] = {
        {SDL_SCANCODE_A, 0x1E},          {SDL_SCANCODE_Z, 0x2C},          {SDL_SCANCODE_1, 0x02},
        {SDL_SCANCODE_0, 0x0B},          {SDL_SCANCODE_RETURN, 0x1C},     {SDL_SCANCODE_ESCAPE, 0x01},
        {SDL_SCANCODE_BACKSLASH, 0x2B},  {SDL_SCANCODE_NONUSHASH, 0x2B},  {SDL_SCANCODE_F11, 0x57},
        {SDL_SCANCODE_F12, 0x58},        {SDL_SCANCODE_PRINTSCREEN, 0xE037}, {SDL_SCANCODE_SCROLLLOCK, 0x46},
        {SDL_SCANCODE_PAUSE, 0xE046},    {SDL_SCANCODE_UP, 0xE048},       {SDL_SCANCODE_INSERT, 0xE052},
        {SDL_SCANCODE_KP_DIVIDE, 0xE035}, {SDL_SCANCODE_KP_ENTER, 0xE01C}, {SDL_SCANCODE_KP_0, 0x52},
        {SDL_SCANCODE_APPLICATION, 0xE05D}, {SDL_SCANCODE_KP_COMMA, 0x7E}, {SDL_SCANCODE_LANG1, 0xF2},
        {SDL_SCANCODE_LANG2, 0xF1},      {SDL_SCANCODE_LCTRL, 0x1D},      {SDL_SCANCODE_LGUI, 0xE05B},
        {SDL_SCANCODE_RCTRL, 0xE01D},    {SDL_SCANCODE_RSHIFT, 0x36},     {SDL_SCANCODE_RALT, 0xE038},
        {SDL_SCANCODE_RGUI, 0xE05C},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(mapScancode(c.sc), c.want) << "scancode " << c.sc;
}

TEST(KeyTable, ExtendedEntriesCarryOnlyTheE0Prefix)
{
    for (unsigned i = 0; i < USB_TO_PS2_SIZE; ++i) {
        if (usb_to_ps2[i] > 0xFF) {
            // The mask drops the key's own byte: 0xE048 leaves 0xE000. An entry with another
            // prefix, or with bits above the second byte, fails here.
            EXPECT_EQ(usb_to_ps2[i] & 0xFFFFFF00u, 0xE000u) << "scancode " << i;
        }
    }
}

TEST(KeyTable, KeysWithoutTranslationWarnWithTheCodeInHex)
{
    struct Case {
        int sc;
        const char* printed;
    } cases[] = {{0, "0"}, {102, "66"}, {107, "6b"}, {149, "95"}, {232, "e8"}, {257, "101"}};
    for (const Case& c : cases) {
        // A fresh capture for each case, so that the text compared holds the warning of this one
        // lookup.
        StderrCapture cap;
        EXPECT_EQ(mapScancode((SDL_Scancode)c.sc), 0u) << c.sc;
        std::string text = cap.text();
        EXPECT_EQ(diagLines(text), std::vector<std::string>{
                                       std::string("W mapScancode | Unable to map USB scan code: ") + c.printed})
            << text;
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "the message ends with an empty line";
    }
}

// ---- the event loop against socket pairs standing in for the two channels ----

SDL_Event key(Uint32 type, SDL_Scancode sc, bool repeat = false)
{
    SDL_Event ev{};
    ev.type = type;
    // Only the physical key is set. The layout's symbol and the modifiers stay zero, so the
    // expected messages rest on the scancode.
    ev.key.keysym.scancode = sc;
    ev.key.repeat = repeat;
    return ev;
}

// Position and relative motion are given separately, so that a test can make them disagree and see
// which of the two was used.
SDL_Event motion(int x, int y, int xrel, int yrel)
{
    SDL_Event ev{};
    ev.type = SDL_MOUSEMOTION;
    ev.motion.x = x;
    ev.motion.y = y;
    ev.motion.xrel = xrel;
    ev.motion.yrel = yrel;
    return ev;
}

// The event's state field stays 0 for presses too; the event type alone tells a press from a
// release.
SDL_Event button(Uint32 type, Uint8 b, int x, int y)
{
    SDL_Event ev{};
    ev.type = type;
    ev.button.button = b;
    ev.button.x = x;
    ev.button.y = y;
    return ev;
}

// The vertical distance comes first: wheel(0, 2) is a purely horizontal turn.
SDL_Event wheel(int y, int x = 0)
{
    SDL_Event ev{};
    ev.type = SDL_MOUSEWHEEL;
    ev.wheel.y = y;
    ev.wheel.x = x;
    return ev;
}

SDL_Event windowEvent(Uint8 what)
{
    SDL_Event ev{};
    ev.type = SDL_WINDOWEVENT;
    ev.window.event = what;
    return ev;
}

// A message as "type: body bytes in hex".
std::string show(const Msg& m)
{
    std::string s = std::to_string(m.type) + ":";
    // Room for a space, two hex digits and the terminating zero.
    char buf[4];
    for (uint8_t b : m.body) {
        snprintf(buf, sizeof buf, " %02x", b);
        s += buf;
    }
    return s;
}

// Runs the input code without a server: events go in through feed or SDL's queue, the client
// writes to the channels in the global spice, and the tests read the other ends. Both globals are
// shared by all tests, so SetUp resets them before it attaches anything.
class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        spice_reset();
        resetState();
        inputFd = attachPair(spice.scInputs);
        mainFd = attachPair(spice.scMain);
        ASSERT_GE(inputFd, 0);
        ASSERT_GE(mainFd, 0);
        inputInit(&in);
    }
    void TearDown() override
    {
        // This also runs when an assertion in SetUp failed; close on a descriptor still at -1 just
        // returns an error.
        spice_reset();
        close(inputFd);
        close(mainFd);
    }

    // Everything that arrived on a channel, one message a line.
    std::vector<std::string> drain(int fd)
    {
        std::vector<std::string> out;
        Msg m;
        // pending is asked first, so that an empty channel ends the loop instead of making readMsg
        // wait.
        while (pending(fd) && readMsg(fd, m, 1000))
            out.push_back(show(m));
        return out;
    }

    // The events are handled in order on the test's own thread, so a drain right after it needs no
    // synchronisation.
    void feed(std::initializer_list<SDL_Event> events)
    {
        for (const SDL_Event& ev : events)
            inputHandle(&in, ev);
    }

    // Serves the direct calls only; eventThread is started with a null argument and is not given
    // this object.
    InputState in;
    int inputFd = -1, mainFd = -1;
};

using Lines = std::vector<std::string>;

// The body is a 16-bit mode, low byte first: 1 asks for server mode, 2 for client mode. It travels
// on the main channel, unlike keys and mouse events.
TEST_F(EventLoop, SetUpAsksForServerMouseMode)
{
    inputSetup(&in);
    EXPECT_EQ(drain(mainFd), Lines{"105: 01 00"});
    EXPECT_TRUE(drain(inputFd).empty());
}

TEST_F(EventLoop, TypingAndAutoRepeat)
{
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYUP, SDL_SCANCODE_A),
          key(SDL_KEYDOWN, SDL_SCANCODE_UP), key(SDL_KEYDOWN, SDL_SCANCODE_UP, true),
          key(SDL_KEYDOWN, SDL_SCANCODE_UP, true), key(SDL_KEYUP, SDL_SCANCODE_UP),
          key(SDL_KEYDOWN, SDL_SCANCODE_LANG1), key(SDL_KEYUP, SDL_SCANCODE_LANG1)});
    // A release sets bit 7 of the key's own byte: 1e becomes 9e, and e0 48 becomes e0 c8 with the
    // prefix untouched. LANG1's f2 has that bit already, so only the message type, 101 or 102,
    // tells its press from its release. Each auto-repeat is one more press.
    EXPECT_EQ(drain(inputFd), (Lines{"101: 1e 00 00 00", "102: 9e 00 00 00", "101: e0 48 00 00",
                                     "101: e0 48 00 00", "101: e0 48 00 00", "102: e0 c8 00 00",
                                     "101: f2 00 00 00", "102: f2 00 00 00"}));
    EXPECT_TRUE(drain(mainFd).empty());
}

TEST_F(EventLoop, ScrollLockSwitchesModeAndNeverReachesTheGuest)
{
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_SCROLLLOCK), key(SDL_KEYUP, SDL_SCANCODE_SCROLLLOCK)});
    EXPECT_FALSE(in.serverMode);
    // The repeat counts as another press: the first press goes back to server mode, the repeat to
    // client mode again. Releases change nothing.
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_SCROLLLOCK), key(SDL_KEYDOWN, SDL_SCANCODE_SCROLLLOCK, true),
          key(SDL_KEYUP, SDL_SCANCODE_SCROLLLOCK)});
    EXPECT_FALSE(in.serverMode);
    EXPECT_EQ(drain(mainFd), (Lines{"105: 02 00", "105: 01 00", "105: 02 00"}));
    EXPECT_TRUE(drain(inputFd).empty());
}

TEST_F(EventLoop, UntranslatedKeyWarnsTwiceAndSendsNothing)
{
    StderrCapture cap;
    // SDL_SCANCODE_POWER is 102, printed as hex 66. Press and release each look the key up, hence
    // two warnings.
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_POWER), key(SDL_KEYUP, SDL_SCANCODE_POWER)});
    EXPECT_EQ(diagLines(cap.text()), (Lines{"W mapScancode | Unable to map USB scan code: 66",
                                            "W mapScancode | Unable to map USB scan code: 66"}));
    EXPECT_TRUE(drain(inputFd).empty());
}

TEST_F(EventLoop, ClickSendsPositionBeforePressAndRelease)
{
    feed({button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 100, 50), button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 101, 52),
          button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 3, 4), button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 3, 4)});
    // The position message carries the buttons held before the click, the press or release those
    // held after it. Left is button 1 with mask 1; right is button 3 with mask 4. So the position
    // before the right release ends in mask 04, and the release itself in 00.
    EXPECT_EQ(drain(inputFd), (Lines{"112: 64 00 00 00 32 00 00 00 00 00 00", "113: 01 01 00",
                                     "112: 65 00 00 00 34 00 00 00 01 00 00", "114: 01 00 00",
                                     "112: 03 00 00 00 04 00 00 00 00 00 00", "113: 03 04 00",
                                     "112: 03 00 00 00 04 00 00 00 04 00 00", "114: 03 00 00"}));
}

TEST_F(EventLoop, SideButtonsAreNotPassedOnAsWheelClicks)
{
    // SDL numbers these buttons 4 and 5, the very numbers that the wheel's clicks use towards the
    // server. Not even a position goes out for them.
    feed({button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 5, 5), button(SDL_MOUSEBUTTONUP, SDL_BUTTON_X1, 5, 5),
          button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X2, 5, 5), button(SDL_MOUSEBUTTONUP, SDL_BUTTON_X2, 5, 5)});
    EXPECT_TRUE(drain(inputFd).empty());
}

TEST_F(EventLoop, WheelNotchesBecomeClicksInTheirDirection)
{
    // Each notch is a press and a release: 3 gives three pairs of button 4, -1 one pair of button
    // 5. The horizontal turn sends nothing.
    feed({wheel(1), wheel(-1), wheel(3), wheel(0, 2)});
    EXPECT_EQ(drain(inputFd), (Lines{"113: 04 00 00", "114: 04 00 00", "113: 05 00 00", "114: 05 00 00",
                                     "113: 04 00 00", "114: 04 00 00", "113: 04 00 00", "114: 04 00 00",
                                     "113: 04 00 00", "114: 04 00 00"}));
}

TEST_F(EventLoop, MotionIsRelativeInServerModeAndMeasuredInClientMode)
{
    feed({motion(10, 20, -3, 2)});  // server mode: the relative motion as given
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_SCROLLLOCK)});
    feed({motion(15, 18, 99, 99), motion(15, 30, 0, 0)});  // client mode: from the last position
    // Server mode sends -3, 2 but still remembers position 10, 20. The first client motion is thus
    // 15 - 10 = 5 and 18 - 20 = -2, the second 0 and 30 - 18 = 12; the 99s are ignored.
    EXPECT_EQ(drain(inputFd), (Lines{"111: fd ff ff ff 02 00 00 00 00 00", "111: 05 00 00 00 fe ff ff ff 00 00",
                                     "111: 00 00 00 00 0c 00 00 00 00 00"}));
}

TEST_F(EventLoop, ClientModeStartsFromTheOrigin)
{
    // No motion came before, so the last position is still 0, 0 and the whole of 7, 9 is sent.
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_SCROLLLOCK), motion(7, 9, 1, 1)});
    EXPECT_EQ(drain(inputFd), Lines{"111: 07 00 00 00 09 00 00 00 00 00"});
}

TEST_F(EventLoop, HeldKeysAreReleasedWhenFocusIsLost)
{
    feed({key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT), key(SDL_KEYDOWN, SDL_SCANCODE_RCTRL), key(SDL_KEYDOWN, SDL_SCANCODE_B),
          key(SDL_KEYUP, SDL_SCANCODE_B), windowEvent(SDL_WINDOWEVENT_FOCUS_LOST)});
    // B was let go before the focus went, so it gets no second release. The two modifiers are
    // released as if their keys had come up.
    EXPECT_EQ(drain(inputFd), (Lines{"101: 2a 00 00 00", "101: e0 1d 00 00", "101: 30 00 00 00", "102: b0 00 00 00",
                                     "102: aa 00 00 00", "102: e0 9d 00 00"}));
    inputReleaseHeld(&in);  // nothing is held any more
    EXPECT_TRUE(drain(inputFd).empty());
}

TEST_F(EventLoop, CloseRequestClearsTheRunningFlag)
{
    feed({SDL_Event{.type = SDL_QUIT}, key(SDL_KEYDOWN, SDL_SCANCODE_A)});
    EXPECT_FALSE(state.running);
    EXPECT_EQ(drain(inputFd), Lines{"101: 1e 00 00 00"});  // events behind it are still handled
}

// The input thread itself, on SDL's event queue: it waits for the window, asks for server mouse mode,
// forwards what is queued, and releases what is still held when the running flag falls.
TEST_F(EventLoop, ThreadForwardsQueuedEventsAndReleasesHeldKeysAtTheEnd)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_Thread* t = SDL_CreateThread(eventThread, "eventThread", nullptr);
    ASSERT_NE(t, nullptr);
    // Gives the thread time to run, so that a request sent too early would show up in the check
    // below.
    SDL_Delay(50);
    EXPECT_TRUE(drain(mainFd).empty()) << "set up before the window existed";
    videoReady();
    Msg m;
    // Its arrival proves that the wait for the window is over before a key is queued.
    ASSERT_TRUE(readMsg(mainFd, m, 5000));
    EXPECT_EQ(show(m), "105: 01 00");
    // No release is ever queued for G, so it is still held when the flag falls.
    SDL_Event down = key(SDL_KEYDOWN, SDL_SCANCODE_G);
    SDL_PushEvent(&down);
    ASSERT_TRUE(readMsg(inputFd, m, 5000));
    EXPECT_EQ(show(m), "101: 22 00 00 00");
    state.running = false;
    // Joined before the drain: the release is sent by the thread on its way out, and drain does
    // not wait for late messages.
    SDL_WaitThread(t, nullptr);
    EXPECT_EQ(drain(inputFd), Lines{"102: a2 00 00 00"});
    SDL_Quit();
}

TEST(EventThread, FallingFlagReleasesTheWaitForTheWindow)
{
    resetState();
    SDL_Thread* t = SDL_CreateThread(eventThread, "eventThread", nullptr);
    ASSERT_NE(t, nullptr);
    // The flag may fall before the thread reaches its wait or during it; the thread must end in
    // both cases. videoReady is never called here.
    state.running = false;
    SDL_WaitThread(t, nullptr);  // returns: the thread did not wait for a window that never comes
}

}  // namespace
