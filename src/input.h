// The input side: window events turned into SPICE input messages on the input thread, and the few
// window calls (pointer capture, cursor) that it asks the main thread to make, since SDL's video
// calls belong to the thread that initialised video.
#pragma once

#include <SDL.h>

#include <cstdint>

// ---- the key table lookup ----

// The set 1 code of a scancode, or 0 with a warning when the key has none.
uint32_t mapScancode(SDL_Scancode scancode);

// ---- the event loop ----

struct InputState {
    bool serverMode;                 // pointer captured, server mouse mode last requested
    int mouseX, mouseY;              // window position of the last motion event
    uint32_t held[SDL_NUM_SCANCODES];  // code sent down for each key still held, 0 = not held
};

void inputInit(InputState* in);
// Asks for server mouse mode and the captured, hidden pointer.
void inputSetup(InputState* in);
// Translates one window event into input messages (or a mode switch, or the end of the program).
void inputHandle(InputState* in, const SDL_Event& ev);
// Releases to the guest every key still held, so that none stays down there.
void inputReleaseHeld(InputState* in);

// The input thread's body: waits for the window, sets up, then drains the window's events each time
// the main thread has pumped some (see videoWakeInput) until the running flag falls. Returns 0.
int eventThread(void* arg);

// ---- what the main thread does for the input side ----

// The render loop calls this once video, window and renderer exist: the input thread may begin.
void videoReady();
// Pumps the window's events into SDL's queue (the input thread takes them from there) and carries
// out the input thread's requests. True when events were waiting for the input thread. Main thread
// only.
bool videoPump();
// Frees the cursor made for the input side. Main thread only, after the input thread has ended.
void videoRelease();
// Wakes the input thread to take the events in SDL's queue (or to see a fallen running flag). Any
// thread, once video is ready.
void videoWakeInput();
// The descriptor of the window system's connection, readable when it has sent something, or -1 where
// the window system is not X. Main thread only.
int videoConnection();
// True when the input thread has asked for a window call that videoPump carries out.
bool videoPending();
// True (once) when the input thread saw the window exposed and its picture should be shown again.
bool videoTakeRepaint();
