// The input messages byte for byte, and the button state they carry.
#include "fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace {

// Both channels are wired to socket pairs, so what an operation writes can be read from the peer
// without any server. Both peers are kept, so that a test can also show that the other channel
// stayed quiet.
struct Input : ::testing::Test {
    void SetUp() override
    {
        spice_reset();
        mainPeer = attachPair(spice.scMain);
        inputsPeer = attachPair(spice.scInputs);
        ASSERT_GE(mainPeer, 0);
        ASSERT_GE(inputsPeer, 0);
    }
    void TearDown() override
    {
        spice_reset();
        close(mainPeer);
        close(inputsPeer);
    }
    int mainPeer = -1, inputsPeer = -1;
};

enum On { MAIN, INPUTS };

// One operation with the button state set before it, the message it must produce and the state it
// must leave. The body is the payload after the message header, with the low byte of each number
// first.
struct InputCase {
    const char* what;
    std::function<bool()> op;
    uint32_t stateBefore;
    On channel;
    uint16_t type;
    Bytes body;
    uint32_t stateAfter;
};

TEST_F(Input, EveryOperationOnTheWire)
{
    // A key release sets 0x80 in the last byte of the scan code: 0x1E goes out as 0x9E and 0xE048
    // as E0 C8, while 0xF2 already has the bit. Buttons 1, 2 and 3 hold state bits 1, 2 and 4, so
    // pressing right with left held gives 1 + 4 = 5, and the message carries the state after the
    // change. Wheel buttons 4 and 5 leave the state alone. Button 0x107 is sent as its low byte,
    // 7.
    const InputCase cases[] = {
        {"key down a", [] { return spice_key_down(0x1E); }, 0, INPUTS, 101, {0x1E, 0, 0, 0}, 0},
        {"key up a", [] { return spice_key_up(0x1E); }, 0, INPUTS, 102, {0x9E, 0, 0, 0}, 0},
        {"key down Up", [] { return spice_key_down(0xE048); }, 0, INPUTS, 101, {0xE0, 0x48, 0, 0}, 0},
        {"key up Up", [] { return spice_key_up(0xE048); }, 0, INPUTS, 102, {0xE0, 0xC8, 0, 0}, 0},
        {"key down right Ctrl", [] { return spice_key_down(0xE01D); }, 0, INPUTS, 101, {0xE0, 0x1D, 0, 0}, 0},
        {"key up right Ctrl", [] { return spice_key_up(0xE01D); }, 0, INPUTS, 102, {0xE0, 0x9D, 0, 0}, 0},
        {"key down 0xF2", [] { return spice_key_down(0xF2); }, 0, INPUTS, 101, {0xF2, 0, 0, 0}, 0},
        {"key up 0xF2 keeps its value", [] { return spice_key_up(0xF2); }, 0, INPUTS, 102, {0xF2, 0, 0, 0}, 0},
        {"server mouse mode", [] { return spice_mouse_mode(true); }, 0, MAIN, 105, {1, 0}, 0},
        {"client mouse mode", [] { return spice_mouse_mode(false); }, 0, MAIN, 105, {2, 0}, 0},
        {"position with left held", [] { return spice_mouse_position(100, 50); }, 1, INPUTS, 112,
         {0x64, 0, 0, 0, 0x32, 0, 0, 0, 1, 0, 0}, 1},
        {"position far out", [] { return spice_mouse_position(0x12345678, 0xFFFFFFFF); }, 0, INPUTS, 112,
         {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, 0},
        {"motion -3, 2", [] { return spice_mouse_motion(-3, 2); }, 0, INPUTS, 111,
         {0xFD, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0}, 0},
        {"motion with right held", [] { return spice_mouse_motion(1, -1); }, 4, INPUTS, 111,
         {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0}, 4},
        {"press left", [] { return spice_mouse_press(1); }, 0, INPUTS, 113, {1, 1, 0}, 1},
        {"press middle", [] { return spice_mouse_press(2); }, 1, INPUTS, 113, {2, 3, 0}, 3},
        {"press right", [] { return spice_mouse_press(3); }, 1, INPUTS, 113, {3, 5, 0}, 5},
        {"release left", [] { return spice_mouse_release(1); }, 5, INPUTS, 114, {1, 4, 0}, 4},
        {"release right", [] { return spice_mouse_release(3); }, 4, INPUTS, 114, {3, 0, 0}, 0},
        {"release a button not held", [] { return spice_mouse_release(2); }, 1, INPUTS, 114, {2, 1, 0}, 1},
        {"wheel up press", [] { return spice_mouse_press(4); }, 5, INPUTS, 113, {4, 5, 0}, 5},
        {"wheel down release", [] { return spice_mouse_release(5); }, 5, INPUTS, 114, {5, 5, 0}, 5},
        {"other button number", [] { return spice_mouse_press(0x107); }, 0, INPUTS, 113, {7, 0, 0}, 0},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.what);
        spice.mouse.buttonState = c.stateBefore;
        StderrCapture cap;
        EXPECT_TRUE(c.op());
        // Compared as raw text, so even a line that diagLines would skip fails the case.
        EXPECT_EQ(cap.text(), "");
        int peer = c.channel == MAIN ? mainPeer : inputsPeer;
        int other = c.channel == MAIN ? inputsPeer : mainPeer;
        Msg m;
        // Ends the whole test, because a missing or cut message would leave later cases reading
        // from the wrong place.
        ASSERT_TRUE(readMsg(peer, m));
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.size, c.body.size());
        EXPECT_EQ(m.subList, 0u);
        EXPECT_EQ(m.body, c.body);
        // Both sockets must be drained after each case, or the next one would read what this one
        // left.
        EXPECT_FALSE(pending(peer));
        EXPECT_FALSE(pending(other));
        EXPECT_EQ(spice.mouse.buttonState, c.stateAfter);
    }
}

TEST_F(Input, ButtonStateIsCarriedFromPressToRelease)
{
    ASSERT_TRUE(spice_mouse_press(1));
    ASSERT_TRUE(spice_mouse_press(3));
    ASSERT_TRUE(spice_mouse_position(10, 20));
    ASSERT_TRUE(spice_mouse_release(1));
    ASSERT_TRUE(spice_mouse_release(3));
    // The state runs 1, 5, 5, 4, 0: the position message between the presses and the releases
    // carries both held buttons.
    const Bytes want[] = {{1, 1, 0}, {3, 5, 0}, {10, 0, 0, 0, 20, 0, 0, 0, 5, 0, 0}, {1, 4, 0}, {3, 0, 0}};
    // attachPair starts the channel at serial 0, and each message takes the next number.
    uint64_t serial = 0;
    for (const Bytes& body : want) {
        Msg m;
        ASSERT_TRUE(readMsg(inputsPeer, m));
        EXPECT_EQ(m.serial, serial++);
        EXPECT_EQ(m.body, body);
    }
}

TEST_F(Input, NothingIsSentOnAChannelNotConnected)
{
    // Only the flags are cleared. The socket pairs stay open, so a stray write would still reach a
    // peer and show up in the last two checks.
    spice.scInputs.connected = false;
    spice.scMain.connected = false;
    const std::function<bool()> ops[] = {
        [] { return spice_key_down(0x1E); },        [] { return spice_key_up(0x1E); },
        [] { return spice_mouse_mode(false); },     [] { return spice_mouse_position(1, 2); },
        [] { return spice_mouse_motion(1, 2); },    [] { return spice_mouse_press(1); },
        [] { return spice_mouse_release(2); },
    };
    for (const auto& op : ops) {
        StderrCapture cap;
        EXPECT_FALSE(op());
        // The lines come innermost first: the low-level write reports, then the message writer
        // that called it.
        EXPECT_EQ(diagLines(cap.text()), (std::vector<std::string>{"E spice_write | not connected",
                                                                    "E spice_write_msg | failed to write message header"}));
    }
    // Releasing button 2, which was not held, leaves the 1 that the press set.
    EXPECT_EQ(spice.mouse.buttonState, 1u);  // the press still took its bit
    spice.scInputs.connected = true;
    spice.scMain.connected = true;
    EXPECT_FALSE(pending(inputsPeer));
    EXPECT_FALSE(pending(mainPeer));
}

}  // namespace
