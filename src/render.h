// The render loop: polls the shared region on the main thread and presents each new frame.
#pragma once

// Runs until the running flag falls (0), or returns -1 when video, window or renderer could not be
// made. Leaves state.window and state.renderer for shutdown.
int renderThread(void* arg);
