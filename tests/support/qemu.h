// A real SPICE server for tests: QEMU with no guest at all (the firmware finds nothing to boot and
// idles; a stopped CPU would make QEMU drop input events), SPICE on a free
// loopback port, and every input event it receives traced to its output.
#pragma once

#include "proc.h"

#include <cstdint>
#include <string>

struct SpiceServer {
    Child proc;
    uint16_t port = 0;
};

// Starts the server, with a password when `password` is not empty. False (with QEMU's output in
// *why) when it did not come up listening.
bool spiceServerStart(SpiceServer* s, const std::string& password, std::string* why);
void spiceServerStop(SpiceServer* s);
// What QEMU printed so far: trace lines such as "input_event_key_qcode ... key qcode a, down 1".
std::string spiceServerOutput(const SpiceServer* s);
// Waits up to `ms` for `text` to appear in the server's output.
bool spiceServerSaw(const SpiceServer* s, const std::string& text, int ms);
