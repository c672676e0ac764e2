// SPICE messages as a scripted server sends them: little-endian pieces, the 18-byte framing, and the
// bodies of the messages the client reads (ping, SET_ACK, notify, the main and inputs inits).
#pragma once

#include "spice/messages.h"

#include <spice/enums.h>
#include <spice/protocol.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Little-endian pieces for building bodies.
void put8(Bytes& b, uint8_t v);
void put16(Bytes& b, uint16_t v);
void put32(Bytes& b, uint32_t v);
void put64(Bytes& b, uint64_t v);
template <typename T>
Bytes bytesOf(const T& record)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}
// `a` followed by `b`; the first `keep` bytes of `b`.
Bytes cat(Bytes a, const Bytes& b);
Bytes cut(Bytes b, size_t keep);

// A framed message as the server sends it: 18-byte header, then the body; frameSized claims `size`
// in the header whatever the body's length.
Bytes frame(uint16_t type, const Bytes& body, uint64_t serial = 0);
Bytes frameSized(uint16_t type, uint32_t size, const Bytes& body, uint64_t serial = 0);

// A ping's record (id, timestamp) and `extra` bytes of 0xEE behind it; the client's pong carries the
// record alone. pingMsg is the framed ping.
Bytes pingBody(uint32_t id, uint64_t timestamp, size_t extra = 0);
Bytes pingMsg(uint32_t id, uint64_t timestamp, size_t extra = 0);
Bytes setAckBody(uint32_t generation, uint32_t window);
// A notification's record claiming a message of `len` bytes, without the message.
Bytes notifyRecord(uint32_t len);
// The record, `text`, then `last` (the terminating NUL when left out).
Bytes notifyBody(const std::string& text, char last = '\0');
Bytes mainInitBody(uint32_t session = 0xC0FFEE, uint32_t mouseMode = SPICE_MOUSE_MODE_CLIENT);
// A body of one 16-bit word (the inputs init's and the key modifiers' record).
Bytes twoBytes(uint16_t v);
