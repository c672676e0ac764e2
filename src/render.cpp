#include "render.h"

#include "diag.h"
#include "frame.h"
#include "input.h"
#include "pass.h"
#include "present.h"
#include "shm.h"
#include "stats.h"
#include "state.h"

#include <SDL.h>
#include <GL/gl.h>

#include <cstring>
#include <ctime>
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
static void pumpWindowEvents()
{
    videoPump();
    if (videoTakeRepaint())
        screenRepaint();
}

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
    // XOR frames need OpenGL's logic operation on the renderer's own context.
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
    screen.xorCapable = info.name && strcmp(info.name, "opengl") == 0;
    if (!screen.xorCapable)
        DIAG('W', "renderer \"%s\" is not OpenGL: XOR frames will not be shown", info.name ? info.name : "?");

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

    uint64_t lastPump = 0;
    while (state.running) {
        uint64_t now = nowMicros();
        if (now - lastPump >= 1000) {
            pumpWindowEvents();
            regionCheck();
            lastPump = now;
        }
        if (statsOn())
            statsTick(now);
        uint64_t seen = statsOn() ? statsNowMicros() : 0;
        switch (renderPass(&loop, state.shm, ops)) {
        case PASS_NO_MAGIC:
        case PASS_REFUSED:
            break;
        case PASS_UNCHANGED:
            usleep(100);
            break;
        case PASS_SHOWN:
            if (statsOn())
                statsFrameShown(seen, statsNowMicros());
            usleep(10);
            break;
        }
    }

    screenDrop();
    return 0;
}
