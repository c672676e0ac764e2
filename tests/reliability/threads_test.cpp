// The viewer's threads against each other, for ThreadSanitizer (make test runs this binary from the
// ThreadSanitizer build too): the copy workers handing frames back to the main thread; the protocol
// thread answering the server while the input thread sends on the same channels; and the shutdown,
// where one thread closes the channels while the other is still sending. The real thread bodies run
// (eventThread, spiceThread, the copy workers).
#include "decode.h"
#include "fixture.h"
#include "input.h"
#include "protocol.h"
#include "state.h"

#include "spice/messages.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// ---- copy workers ----

TEST(Threads, CopyWorkersHandFramesBackWhole)
{
    resetState();
    ASSERT_TRUE(startCopyThreads());
    // Large enough that the four workers share the copy; every frame's bytes differ from the last's.
    const size_t len = 4u * 1024 * 1024 + 3;
    std::vector<uint8_t> src(len), dst(len), argb(1024 * 512 * 4);
    for (int frame = 0; frame < 60; ++frame) {
        for (size_t i = 0; i < len; i += 4096)
            src[i] = (uint8_t)(frame + i);
        src[len - 1] = (uint8_t)frame;
        compFunc_NONE(dst.data(), src.data(), len, len);
        for (size_t i = 0; i < len; i += 4096)
            ASSERT_EQ(dst[i], (uint8_t)(frame + i)) << "frame " << frame;
        ASSERT_EQ(dst[len - 1], (uint8_t)frame);
        // Row conversions go through the same workers.
        convertRows(rowARGB10toARGB, argb.data(), 1024 * 4, src.data(), 1024 * 4, 1024, 512);
    }
    // Stopping and starting again while no job is out, and a copy in between on the calling thread.
    for (int round = 0; round < 5; ++round) {
        stopCopyThreads();
        compFunc_NONE(dst.data(), src.data(), len, len);
        ASSERT_TRUE(startCopyThreads());
        compFunc_NONE(dst.data(), src.data(), len, len);
    }
    stopCopyThreads();
}

// ---- the protocol thread beside the input thread ----

// What the scripted server received on one channel.
struct Received {
    std::vector<Msg> msgs;
};

// Reads every message on `fd` until the stream ends.
void drain(int fd, Received* out)
{
    Msg m;
    while (readMsg(fd, m, 30000))
        out->msgs.push_back(m);
}

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        spice_reset();
        resetState();
        mainFd = attachPair(spice.scMain);
        inputsFd = attachPair(spice.scInputs);
        spice.scMain.initDone = true;
        spice.scInputs.initDone = true;
        spice.sessionID = 1;
    }
    void TearDown() override
    {
        spice_reset();
        for (int fd : {mainFd, inputsFd})
            if (fd >= 0)
                close(fd);
    }

    // Checks that each channel's serials rose by one from 0: no message was cut or mixed with another.
    static void expectWholeMessages(const Received& r, const char* channel)
    {
        for (size_t i = 0; i < r.msgs.size(); ++i)
            ASSERT_EQ(r.msgs[i].serial, i) << channel << " message " << i << " of type " << r.msgs[i].type;
    }

    int mainFd = -1, inputsFd = -1;
};

TEST_F(Session, ProtocolThreadBesideTheInputThread)
{
    Received onMain, onInputs;
    std::thread readMain(drain, mainFd, &onMain), readInputs(drain, inputsFd, &onInputs);
    StderrCapture cap;
    SDL_Thread* protocol = SDL_CreateThread(spiceThread, "spiceThread", nullptr);
    ASSERT_NE(protocol, nullptr);

    // The input thread sends while the server's pings and acknowledgement windows keep the protocol
    // thread sending on the same two channels.
    std::atomic<int> sent{0};
    std::thread input([&] {
        for (int i = 0; i < 3000; ++i) {
            spice_key_down(0x1E);
            spice_mouse_motion(i % 7 - 3, 2);
            spice_mouse_press(i % 3 + 1);
            spice_mouse_release(i % 3 + 1);
            spice_key_up(0xE048);
            if (i % 100 == 0)
                spice_mouse_mode(i % 200 == 0);
            sent += 5;
        }
    });
    Bytes ack;
    put32(ack, 9);
    put32(ack, 3);
    ASSERT_TRUE(writeFull(mainFd, frame(SPICE_MSG_SET_ACK, ack).data(), 26));
    ASSERT_TRUE(writeFull(inputsFd, frame(SPICE_MSG_SET_ACK, ack).data(), 26));
    for (uint32_t id = 1; id <= 400; ++id) {
        Bytes p = pingMsg(id, id * 7ull, 100);
        ASSERT_TRUE(writeFull(id % 2 ? mainFd : inputsFd, p.data(), p.size()));
    }
    input.join();

    // Shutdown as the program does it: the flag falls, the protocol thread closes the session while
    // the input thread may still be sending.
    std::thread lateInput([&] {
        for (int i = 0; i < 2000; ++i)
            spice_key_down(0x1F);
    });
    state.running = false;
    SDL_WaitThread(protocol, nullptr);
    lateInput.join();
    shutdown(mainFd, SHUT_WR);
    shutdown(inputsFd, SHUT_WR);
    readMain.join();
    readInputs.join();

    expectWholeMessages(onMain, "main");
    expectWholeMessages(onInputs, "inputs");
    std::map<uint16_t, int> types;
    for (const Received* r : {&onMain, &onInputs})
        for (const Msg& m : r->msgs)
            types[m.type]++;
    // Every ping that was read got its pong, until the session was closed.
    EXPECT_GT(types[SPICE_MSGC_PONG], 0);
    EXPECT_EQ(types[SPICE_MSGC_ACK_SYNC], 2);
    EXPECT_GE(types[SPICE_MSGC_INPUTS_KEY_DOWN], 3000);
    EXPECT_EQ(types[SPICE_MSGC_INPUTS_KEY_UP], 3000);
    EXPECT_EQ(types[SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST], 30);
    EXPECT_FALSE(spice.scMain.connected);
    EXPECT_FALSE(spice.scInputs.connected);
    printf("%d input messages and %d pongs on two channels; %zu + %zu messages arrived whole\n", sent.load(),
           types[SPICE_MSGC_PONG], onMain.msgs.size(), onInputs.msgs.size());
}

// The real input thread takes window events from SDL's queue and sends them; the server then ends the
// session: the protocol thread's step fails, the flag falls, the input thread ends after its pass, and
// the protocol thread closes the channels. Nothing is left running and every message arrived whole.
TEST_F(Session, ServerEndsTheSessionWhileInputFlows)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    Received onMain, onInputs;
    std::thread readInputs(drain, inputsFd, &onInputs);
    StderrCapture cap;
    SDL_Thread* protocol = SDL_CreateThread(spiceThread, "spiceThread", nullptr);
    SDL_Thread* input = SDL_CreateThread(eventThread, "eventThread", nullptr);
    ASSERT_NE(protocol, nullptr);
    ASSERT_NE(input, nullptr);
    videoReady();

    for (int i = 0; i < 2000; ++i) {
        SDL_Event ev{};
        ev.type = i % 2 ? SDL_KEYUP : SDL_KEYDOWN;
        ev.key.keysym.scancode = SDL_SCANCODE_A;
        SDL_PushEvent(&ev);
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.xrel = 1;
        SDL_PushEvent(&motion);
        if (i % 50 == 0) {
            Bytes p = pingMsg((uint32_t)i, i * 7ull, 100);
            ASSERT_TRUE(writeFull(mainFd, p.data(), p.size()));
        }
        if (i % 200 == 0)
            usleep(1000);
    }
    // The server goes: its end of the main channel closes.
    std::thread readMain(drain, mainFd, &onMain);
    shutdown(mainFd, SHUT_WR);
    SDL_WaitThread(input, nullptr);
    SDL_WaitThread(protocol, nullptr);
    videoRelease();
    shutdown(inputsFd, SHUT_WR);
    readMain.join();
    readInputs.join();
    SDL_Quit();

    EXPECT_FALSE(state.running);
    EXPECT_FALSE(spice.scMain.connected);
    EXPECT_FALSE(spice.scInputs.connected);
    // The failed step is reported by the protocol thread as it ends the program.
    std::vector<std::string> lines = diagLines(cap.text());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "E spiceThread | Failed to process spice messages"), lines.end())
        << cap.text();
    expectWholeMessages(onMain, "main");
    expectWholeMessages(onInputs, "inputs");
    EXPECT_GT(onInputs.msgs.size(), 0u);
    printf("%zu input messages arrived whole before the session ended\n", onInputs.msgs.size());
}

// A close request while the input thread sends: it clears the flag itself, and the protocol thread
// sees it within its step.
TEST_F(Session, CloseRequestEndsBothThreads)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    Received onMain, onInputs;
    std::thread readMain(drain, mainFd, &onMain), readInputs(drain, inputsFd, &onInputs);
    StderrCapture cap;
    SDL_Thread* protocol = SDL_CreateThread(spiceThread, "spiceThread", nullptr);
    SDL_Thread* input = SDL_CreateThread(eventThread, "eventThread", nullptr);
    videoReady();
    for (int i = 0; i < 500; ++i) {
        SDL_Event ev{};
        ev.type = SDL_MOUSEBUTTONDOWN;
        ev.button.button = SDL_BUTTON_LEFT;
        ev.button.x = i;
        SDL_PushEvent(&ev);
        ev.type = SDL_MOUSEBUTTONUP;
        SDL_PushEvent(&ev);
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    SDL_WaitThread(input, nullptr);
    SDL_WaitThread(protocol, nullptr);
    videoRelease();
    shutdown(mainFd, SHUT_WR);
    shutdown(inputsFd, SHUT_WR);
    readMain.join();
    readInputs.join();
    SDL_Quit();

    EXPECT_FALSE(state.running);
    EXPECT_FALSE(spice.scInputs.connected);
    expectWholeMessages(onMain, "main");
    expectWholeMessages(onInputs, "inputs");
    // Every click before the close request went out: a position, a press, a position, a release.
    EXPECT_EQ(onInputs.msgs.size(), 4u * 500);
}

}  // namespace
