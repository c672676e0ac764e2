/*
 * Runs the SPICE session step by step, testing the shared running flag only between steps, so the
 * disconnect waits until the step in progress has returned.
 */
#include "protocol.h"

#include "diag.h"
#include "spice/spice.h"
#include "state.h"

// Protocol thread.
int spiceThread(void* arg)
{
    const ProtocolThread* self = static_cast<const ProtocolThread*>(arg);
    while (state.running) {
        if (!spice_process()) {
            if (self && self->endByFailure)
                self->endByFailure();
            else
                state.running = false;
            DIAG('E', "Failed to process spice messages");
            break;
        }
    }
    spice_disconnect();
    return 0;
}
