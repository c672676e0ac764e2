#include "render.h"

#include "diag.h"
#include "frame.h"
#include "input.h"
#include "pass.h"
#include "present.h"
#include "shm.h"
#include "stats.h"
#include "state.h"
#include "subpresent.h"

#include <SDL.h>

#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

static bool opsRebuild(void*, const PLORATHeader& hdr)
{
    return screenRebuild(hdr);
}

static void opsDrop(void*)
{
    screenDrop();
}

static void opsPresent(void*, const PLORATHeader& hdr, const uint8_t* data)
{
    screenPresent(hdr, data);
}

static uint64_t nowMicros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Events are pumped on the thread that made the window; the input thread takes them from SDL's queue.
// Input given to the window is likely to change the guest's picture soon, so it counts as activity:
// the loop polls fast again (`lastActive`).
static void pumpWindowEvents(uint64_t* lastActive, uint64_t now)
{
    if (videoPump())
        *lastActive = now;
}

// Waits up to `micros` for the window system to send something. True when it has (the events are
// then to be pumped); false after the time-out. Without a descriptor to wait on, it just sleeps.
static bool waitWindow(int fd, uint32_t micros)
{
    if (fd < 0) {
        if (micros)
            usleep(micros);
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    timespec ts{0, (long)micros * 1000};
    return ppoll(&p, 1, &ts, nullptr) > 0 && p.revents != 0;
}

// Without a descriptor the events are pumped every millisecond, as a poll; with one, when it is
// readable, after each present (which may have read events into Xlib's queue) and at least this often.
static const uint64_t PUMP_BLIND_MICROS = 1000;
static const uint64_t PUMP_AT_LEAST_MICROS = 50000;

// With no display to reach, SDL falls back to drivers that draw nowhere; a viewer nobody can see is a
// failed start, unless such a driver was asked for by name.
static bool windowSystemPresent()
{
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const char* driver = SDL_GetCurrentVideoDriver();
    if ((asked && *asked) || !driver)
        return true;
    if (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0 || strcmp(driver, "evdev") == 0) {
        DIAG_AS("renderThread", 'W', "no display to open a window on (video driver \"%s\")", driver);
        return false;
    }
    return true;
}

int renderThread(void*)
{
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");

    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        DIAG('E', "SDL_Init Failed");
        return -1;
    }
    if (!windowSystemPresent()) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        DIAG('E', "SDL_Init Failed");
        return -1;
    }
    state.window = SDL_CreateWindow(PLORAT_WINDOW_TITLE, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 100, 100,
                                    SDL_WINDOW_BORDERLESS);
    if (!state.window) {
        DIAG('E', "failed to create window");
        return -1;
    }
    state.renderer = SDL_CreateRenderer(state.window, -1, 0);
    if (!state.renderer) {
        DIAG('E', "failed to create window");
        return -1;
    }

    SDL_RendererInfo info;
    memset(&info, 0, sizeof info);
    SDL_GetRendererInfo(state.renderer, &info);
    screen = Screen{};
    // Every frame type is drawn with any SDL renderer; which one is in use is worth a line when it is
    // not the expected one (a display without GLX gets SDL's software renderer).
    if (!info.name || strcmp(info.name, "opengl") != 0)
        DIAG('I', "renderer \"%s\" is not OpenGL", info.name ? info.name : "?");

    // OpenGL in software: only the rows a frame changes are copied to the window.
    subPresentInit(state.window);

    startCopyThreads();
    videoReady();

    RenderLoopState loop;
    renderLoopInit(&loop);
    PassOps ops{};
    // A frame larger than the texture or the window can hold is refused like any that does not fit.
    ops.maxWidth = frameSizeLimit(info.max_texture_width);
    ops.maxHeight = frameSizeLimit(info.max_texture_height);
    ops.rebuild = opsRebuild;
    ops.drop = opsDrop;
    ops.present = opsPresent;

    // Polls the region fast while frames come and slowly once it has been still for a while; window
    // events wake the loop at once through the X connection.
    const int xfd = videoConnection();
    uint64_t lastPump = 0, lastCheck = 0, lastActive = nowMicros();
    while (state.running) {
        uint64_t now = nowMicros();
        if (now - lastCheck >= 1000) {
            regionCheck();
            lastCheck = now;
        }
        if (videoPending() || now - lastPump >= (xfd < 0 ? PUMP_BLIND_MICROS : PUMP_AT_LEAST_MICROS)) {
            pumpWindowEvents(&lastActive, now);
            lastPump = now;
        }
        if (statsOn())
            statsTick(now);
        if (videoTakeRepaint())
            screenRepaint();
        uint64_t seen = statsOn() ? statsNowMicros() : 0;
        PassResult result = renderPass(&loop, state.shm, ops);
        if (result == PASS_SHOWN && statsOn())
            statsFrameShown(seen, statsNowMicros());
        now = nowMicros();
        if (result == PASS_SHOWN || result == PASS_REFUSED)
            lastActive = now;
        if (result == PASS_SHOWN && xfd >= 0) {
            pumpWindowEvents(&lastActive, now);
            lastPump = now;
        }
        if (waitWindow(xfd, pollDelayMicros(result, now - lastActive))) {
            lastPump = nowMicros();
            pumpWindowEvents(&lastActive, lastPump);
        }
    }

    videoWakeInput();
    screenRelease();
    return 0;
}
