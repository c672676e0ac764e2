/*
 * Holds the shared record and its reset.
 */
#include "state.h"

PLORATState state;

void resetState()
{
    state.running = true;
    state.window = nullptr;
    state.renderer = nullptr;
    state.shm = nullptr;
    state.cpySem = nullptr;
    // Stop the workers first: their handles are overwritten, not freed.
    for (CopyJob& job : state.cpyJobs)
        job = CopyJob{};
}
