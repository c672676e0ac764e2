// What the SPICE fuzz targets share: the session record put back as at program start, and a server
// side made of the fuzzer's bytes. The client runs over an in-memory stream in place of its sockets:
// every read takes the next bytes of its channel's input (the end of the input is the end of the
// stream), every send is taken whole and dropped. No sockets, threads, sleeps or time-outs, so an
// input takes microseconds.
#pragma once

#include "spice/spice.h"

#include <cstddef>
#include <cstdint>

// Once per process: puts the in-memory stream in the client's place.
void harnessInit();
// Zeroes the session record as at program start and forgets the streams of the last input.
void harnessResetSpice();

// Wires `channel` as a linked channel whose server sends `len` bytes from `data`.
void feedChannel(SpiceChannel& channel, const uint8_t* data, size_t len);
// The next link of a channel of `channelType` connects to a server that sends these bytes.
void feedNextLink(uint8_t channelType, const uint8_t* data, size_t len);
