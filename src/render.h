// The render loop: polls the shared region on the main thread and presents each new frame.
#pragma once

// The title of the viewer's window, by which tests and scripts find it.
inline constexpr char PLORAT_WINDOW_TITLE[] = "PLORAT Test";

// Runs until the running flag falls (0), or returns -1 when video, window or renderer could not be
// made. Leaves state.window and state.renderer for shutdown.
int renderThread(void* arg);
