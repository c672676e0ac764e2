// What the SPICE fuzz targets share: the session record put back as at program start, and a server
// side that feeds a channel the fuzzer's bytes while it takes everything the client sends.
#pragma once

#include "spice/spice.h"

#include <cstddef>
#include <cstdint>
#include <thread>

// Once per process: a loopback listener that spice.addr points at, so links have a server to reach.
void harnessInit();
// Closes what the last input left open and zeroes the session record, as at program start.
void harnessResetSpice();

// The server's end of one channel: writes `len` bytes from `data`, then ends its side of the stream,
// and reads (and drops) whatever the client sends until the client closes its end.
struct Feeder {
    std::thread thread;
};
// Wires `channel` to a socket pair as a linked channel and feeds its other end.
void feedChannel(Feeder* f, SpiceChannel& channel, const uint8_t* data, size_t len);
// Accepts the next link on the listener and feeds that connection; stopLinkServer ends the wait when
// no link came.
void feedNextLink(Feeder* f, const uint8_t* data, size_t len);
void stopLinkServer();
void feederJoin(Feeder* f);

// Every few hundred inputs: traps when descriptors pile up (a path that leaks a socket).
void checkDescriptors();
