// The protocol thread: after start-up it alone reads the SPICE session's channels.
#pragma once

// How the protocol thread ends the program when a protocol step fails.
struct ProtocolThread {
    void (*endByFailure)();  // clears the running flag (and notes why); nullptr: only clear the flag
};

// The protocol thread's body: one protocol step after another until the running flag falls or a
// step fails, which ends the program through `arg` (a ProtocolThread, or nullptr); then the session
// is closed. Started by `main` once the inputs channel is linked; always returns 0.
int spiceThread(void* arg);
