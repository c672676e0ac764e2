#include "input.h"

#include "diag.h"
#include "kb.h"
#include "spice/spice.h"
#include "state.h"

#include <SDL_syswm.h>

#include <atomic>
#include <cstring>
#include <unistd.h>

// ---- requests from the input thread to the main thread ----

namespace {
std::atomic<bool> gVideoReady{false};
std::atomic<int> gRelativeWanted{-1};  // -1: nothing asked; 0 / 1: the mode to set
std::atomic<bool> gCursorWanted{false};
std::atomic<bool> gRepaint{false};
SDL_sem* gEventsSem;      // posted by the main thread when events wait in SDL's queue; made before
                          // gVideoReady is set, never destroyed
SDL_Cursor* gCursor;      // main thread only
uint8_t gCursorData[8];   // image and mask: all transparent
}  // namespace

void videoReady()
{
    if (!gEventsSem)
        gEventsSem = SDL_CreateSemaphore(0);
    gVideoReady = true;
}

void videoWakeInput()
{
    if (gEventsSem && SDL_SemValue(gEventsSem) == 0)
        SDL_SemPost(gEventsSem);
}

bool videoPending()
{
    return gRelativeWanted.load(std::memory_order_relaxed) >= 0 || gCursorWanted.load(std::memory_order_relaxed);
}

int videoConnection()
{
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (state.window && SDL_GetWindowWMInfo(state.window, &wm) && wm.subsystem == SDL_SYSWM_X11 &&
        wm.info.x11.display)
        return ConnectionNumber(wm.info.x11.display);
#endif
    return -1;
}

bool videoPump()
{
    SDL_PumpEvents();
    bool events = SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    if (events)
        videoWakeInput();
    if (gCursorWanted.exchange(false) && !gCursor) {
        gCursor = SDL_CreateCursor(gCursorData, gCursorData, 8, 8, 4, 4);
        if (gCursor)
            SDL_SetCursor(gCursor);
        SDL_ShowCursor(0);
        SDL_SetHintWithPriority(SDL_HINT_MOUSE_RELATIVE_MODE_WARP, "1", SDL_HINT_OVERRIDE);
    }
    int rel = gRelativeWanted.exchange(-1);
    if (rel >= 0)
        SDL_SetRelativeMouseMode(rel ? SDL_TRUE : SDL_FALSE);
    return events;
}

void videoRelease()
{
    if (gCursor)
        SDL_FreeCursor(gCursor);
    gCursor = nullptr;
}

bool videoTakeRepaint()
{
    return gRepaint.exchange(false);
}

// ---- the key table ----

uint32_t mapScancode(SDL_Scancode scancode)
{
    if ((unsigned)scancode >= USB_TO_PS2_SIZE || usb_to_ps2[scancode] == 0) {
        DIAG('W', "Unable to map USB scan code: %x\n", (unsigned)scancode);
        return 0;
    }
    return usb_to_ps2[scancode];
}

// ---- the event loop ----

void inputInit(InputState* in)
{
    memset(in, 0, sizeof *in);
    in->serverMode = true;
}

void inputSetup(InputState* in)
{
    spice_mouse_mode(true);
    gRelativeWanted = 1;
    gCursorWanted = true;
    in->serverMode = true;
    in->mouseX = 0;
    in->mouseY = 0;
}

void inputReleaseHeld(InputState* in)
{
    for (uint32_t& code : in->held) {
        if (code) {
            spice_key_up(code);
            code = 0;
        }
    }
}

static void keyDown(InputState* in, SDL_Scancode sc)
{
    if (sc == SDL_SCANCODE_SCROLLLOCK) {
        // The viewer's own key: switches the pointer mode and never reaches the guest.
        in->serverMode = !in->serverMode;
        spice_mouse_mode(in->serverMode);
        gRelativeWanted = in->serverMode ? 1 : 0;
        return;
    }
    uint32_t code = mapScancode(sc);
    if (!code)
        return;
    spice_key_down(code);
    in->held[sc] = code;
}

static void keyUp(InputState* in, SDL_Scancode sc)
{
    if (sc == SDL_SCANCODE_SCROLLLOCK)
        return;
    uint32_t code = mapScancode(sc);
    if (!code)
        return;
    spice_key_up(code);
    in->held[sc] = 0;
}

// SDL numbers left, middle and right 1, 2 and 3, as SPICE does. The side buttons (4 and 5 in SDL)
// would arrive as SPICE's wheel buttons, so they are not passed on.
static bool guestButton(uint8_t button)
{
    return button >= SDL_BUTTON_LEFT && button <= SDL_BUTTON_RIGHT;
}

void inputHandle(InputState* in, const SDL_Event& ev)
{
    switch (ev.type) {
    case SDL_QUIT:
        state.running = false;
        break;
    case SDL_KEYDOWN:
        keyDown(in, ev.key.keysym.scancode);
        break;
    case SDL_KEYUP:
        keyUp(in, ev.key.keysym.scancode);
        break;
    case SDL_MOUSEMOTION:
        if (in->serverMode)
            spice_mouse_motion(ev.motion.xrel, ev.motion.yrel);
        else
            spice_mouse_motion(ev.motion.x - in->mouseX, ev.motion.y - in->mouseY);
        in->mouseX = ev.motion.x;
        in->mouseY = ev.motion.y;
        break;
    case SDL_MOUSEBUTTONDOWN:
        if (guestButton(ev.button.button)) {
            spice_mouse_position((uint32_t)ev.button.x, (uint32_t)ev.button.y);
            spice_mouse_press(ev.button.button);
        }
        break;
    case SDL_MOUSEBUTTONUP:
        if (guestButton(ev.button.button)) {
            spice_mouse_position((uint32_t)ev.button.x, (uint32_t)ev.button.y);
            spice_mouse_release(ev.button.button);
        }
        break;
    case SDL_MOUSEWHEEL: {
        // One click per notch, in the wheel's direction; a purely horizontal event sends none.
        int notches = ev.wheel.y;
        uint32_t button = notches > 0 ? SPICE_MOUSE_BUTTON_UP : SPICE_MOUSE_BUTTON_DOWN;
        for (int i = notches < 0 ? -notches : notches; i > 0; --i) {
            spice_mouse_press(button);
            spice_mouse_release(button);
        }
        break;
    }
    case SDL_WINDOWEVENT:
        if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
            inputReleaseHeld(in);
        else if (ev.window.event == SDL_WINDOWEVENT_EXPOSED)
            gRepaint = true;
        break;
    default:
        break;
    }
}

int eventThread(void*)
{
    // Set-up needs the window; a falling running flag releases the wait.
    while (state.running && !gVideoReady)
        usleep(1000);
    if (!state.running)
        return 0;

    InputState in;
    inputInit(&in);
    inputSetup(&in);

    SDL_Event batch[64];
    while (state.running) {
        int n;
        while ((n = SDL_PeepEvents(batch, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0)
            for (int i = 0; i < n; ++i)
                inputHandle(&in, batch[i]);
        // The main thread wakes us when it has pumped events; the time-out only bounds how late a
        // fallen running flag is seen should nobody wake us.
        if (gEventsSem)
            SDL_SemWaitTimeout(gEventsSem, 100);
        else
            usleep(1000);
    }
    inputReleaseHeld(&in);
    return 0;
}
