/*
 * Builds byte vectors for SPICE messages. The put functions append integers lowest byte first, the
 * body functions build on them or on a record's memory, and frame or frameSized puts the header in
 * front. frameSized and notifyRecord take the claimed length as given, so a test can also build a
 * message whose length is wrong.
 */
#include "spice_bytes.h"

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v)
{
    // 0x1234 is appended as 34 12: the shift is 0, then 8.
    for (int i = 0; i < 2; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes cut(Bytes b, size_t keep)
{
    b.resize(keep);
    return b;
}

Bytes frameSized(uint16_t type, uint32_t size, const Bytes& body, uint64_t serial)
{
    Bytes b;
    // 8 + 2 + 4 + 4 bytes make the 18-byte header.
    put64(b, serial);
    put16(b, type);
    put32(b, size);
    put32(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes frame(uint16_t type, const Bytes& body, uint64_t serial)
{
    return frameSized(type, (uint32_t)body.size(), body, serial);
}

Bytes pingBody(uint32_t id, uint64_t timestamp, size_t extra)
{
    Bytes b;
    put32(b, id);
    put64(b, timestamp);
    b.resize(b.size() + extra, 0xEE);
    return b;
}

Bytes pingMsg(uint32_t id, uint64_t timestamp, size_t extra)
{
    return frame(SPICE_MSG_PING, pingBody(id, timestamp, extra));
}

Bytes setAckBody(uint32_t generation, uint32_t window)
{
    Bytes b;
    put32(b, generation);
    put32(b, window);
    return b;
}

Bytes notifyRecord(uint32_t len)
{
    Bytes b;
    put64(b, 123);  // time_stamp
    put32(b, 1);    // severity
    put32(b, 2);    // visibility
    put32(b, 0);    // what
    put32(b, len);  // message_len
    return b;
}

Bytes notifyBody(const std::string& text, char last)
{
    // The length leaves out `last`: "hi" claims 2 bytes, while 3 follow the 24-byte record.
    Bytes b = notifyRecord((uint32_t)text.size());
    b.insert(b.end(), text.begin(), text.end());
    b.push_back((uint8_t)last);
    return b;
}

Bytes mainInitBody(uint32_t session, uint32_t mouseMode)
{
    // Value-initialised, so fields not set below go out as zero.
    SpiceMsgMainInit init{};
    init.session_id = session;
    init.display_channels_hint = 1;
    init.supported_mouse_modes = SPICE_MOUSE_MODE_SERVER | SPICE_MOUSE_MODE_CLIENT;
    init.current_mouse_mode = mouseMode;
    init.ram_hint = 0x1000000;
    return bytesOf(init);
}

Bytes twoBytes(uint16_t v)
{
    Bytes b;
    put16(b, v);
    return b;
}
