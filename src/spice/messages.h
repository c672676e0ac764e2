// The client's own SPICE message bodies: what it reads behind a SpiceDataHeader and what it sends.
// Every record is packed and little-endian, so a record is its wire form byte for byte.
#pragma once

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the message records are sent as they lie in memory, which needs a little-endian host");

#pragma pack(push, 1)

// ---- received on any channel after its init message ----

struct SpiceMsgSetAck {
    uint32_t generation;
    uint32_t window;  // acknowledge every this many messages; 0 stops acknowledgements
};

struct SpiceMsgPing {
    uint32_t id;
    uint64_t timestamp;
    // the header's size may count more bytes behind these 12; they are dropped
};

struct SpiceMsgNotify {
    uint64_t time_stamp;
    uint32_t severity;
    uint32_t visibility;
    uint32_t what;
    uint32_t message_len;  // text bytes that follow, plus one NUL behind them
};

// ---- received on the main channel ----

struct SpiceMsgMainInit {
    uint32_t session_id;
    uint32_t display_channels_hint;
    uint32_t supported_mouse_modes;
    uint32_t current_mouse_mode;
    uint32_t agent_connected;
    uint32_t agent_tokens;
    uint32_t multi_media_time;
    uint32_t ram_hint;
};

// ---- received on the inputs channel ----

struct SpiceMsgInputsInit {
    uint16_t modifiers;
};

// The body of SPICE_MSG_INPUTS_KEY_MODIFIERS.
using SpiceMsgInputsKeyModifiers = SpiceMsgInputsInit;

// ---- sent on any channel ----

struct SpiceMsgcAckSync {
    uint32_t generation;
};

// SPICE_MSGC_ACK carries one byte of value 0.
struct SpiceMsgcAck {
    uint8_t zero;
};

using SpiceMsgcPong = SpiceMsgPing;

// ---- sent on the main channel ----

struct SpiceMsgcMainMouseModeRequest {
    uint16_t mouse_mode;  // SPICE_MOUSE_MODE_SERVER (1) or SPICE_MOUSE_MODE_CLIENT (2)
};

// ---- sent on the inputs channel ----

// The body of both the key-down and the key-up message: a PC/AT set 1 sequence packed from the low
// byte (byte 0 is the first byte of the sequence), unused bytes 0.
struct SpiceMsgcKeyDown {
    uint32_t code;
};

using SpiceMsgcKeyUp = SpiceMsgcKeyDown;

struct SpiceMsgcMousePosition {
    uint32_t x;
    uint32_t y;
    uint16_t button_state;
    uint8_t display_id;
};

struct SpiceMsgcMouseMotion {
    int32_t x;
    int32_t y;
    uint16_t button_state;
};

struct SpiceMsgcMousePress {
    uint8_t button;
    uint16_t button_state;  // at offset 1: the record is packed
};

using SpiceMsgcMouseRelease = SpiceMsgcMousePress;

#pragma pack(pop)

static_assert(sizeof(SpiceMsgSetAck) == 8);
static_assert(sizeof(SpiceMsgPing) == 12);
static_assert(sizeof(SpiceMsgNotify) == 24);
static_assert(sizeof(SpiceMsgMainInit) == 32);
static_assert(sizeof(SpiceMsgInputsInit) == 2);
static_assert(sizeof(SpiceMsgcAckSync) == 4);
static_assert(sizeof(SpiceMsgcAck) == 1);
static_assert(sizeof(SpiceMsgcMainMouseModeRequest) == 2);
static_assert(sizeof(SpiceMsgcKeyDown) == 4);
static_assert(sizeof(SpiceMsgcMousePosition) == 11);
static_assert(sizeof(SpiceMsgcMouseMotion) == 10);
static_assert(sizeof(SpiceMsgcMousePress) == 3);
