// The SPICE client: the session record `spice`, its two channels and the operations on them.
//
// Threads: the main thread links and processes the session during start-up, then only the protocol
// thread processes it (spice_process and everything below it); the input thread only sends (the input
// operations at the end). Sending a message and closing a channel happen under the channel's
// `writeLock`, so a message is never cut by a close or mixed with another sender's message.
#pragma once

#include <spice/enums.h>
#include <spice/protocol.h>

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

struct SpiceChannel {
    // Set by the link once TCP is connected, cleared by spice_disconnect_channel; changed under
    // `writeLock` so that a sender on the input thread sees a consistent value.
    bool connected = false;
    bool initDone = false;       // the channel's init message arrived; processing thread only
    uint8_t channelType = 0;     // SPICE_CHANNEL_MAIN or SPICE_CHANNEL_INPUTS, fixed for the run
    int socket = 0;              // keeps its number after the channel is closed
    uint32_t ackFrequency = 0;   // window of the last SET_ACK, 0: none sent; processing thread
    uint32_t ackCount = 0;       // messages counted towards the next acknowledgement; processing thread
    uint32_t serial = 0;         // serial of the next message sent; taken and advanced under `writeLock`
    std::mutex writeLock{};      // held for a whole message sent and for the close; never re-entered
};

struct SpiceKeyboard {
    uint32_t modifiers = 0;  // modifier state the server last announced; written by the processing thread
};

struct SpiceMouse {
    uint32_t buttonState = 0;  // held buttons as SPICE_MOUSE_BUTTON_MASK_* bits; input thread only
};

struct Spice {
    char password[32] = {};  // at most 31 characters and a NUL; wiped once no link needs it any more
    sockaddr_in addr = {};   // the server, port in network byte order
    uint32_t sessionID = 0;  // 0 until the main channel's init; sent in every link message
    uint32_t channelID = 0;  // always 0
    SpiceChannel scMain{.channelType = SPICE_CHANNEL_MAIN};
    SpiceChannel scInputs{.channelType = SPICE_CHANNEL_INPUTS};
    SpiceKeyboard kb = {};
    SpiceMouse mouse = {};
    // Longest wait, in milliseconds, for the TCP connect, for each send, and for each exact read or
    // discard once a message has begun (the link handshake included), counted over all the pieces
    // the read takes. A server silent between messages is not timed.
    unsigned timeoutMs = 10000;
};

extern Spice spice;

// ---- transport and framing (transport.cpp) ----

// Sends `size` bytes in one send; the count the socket took (maybe short), or -1. Takes no lock.
ssize_t spice_write(SpiceChannel& channel, const void* buffer, ssize_t size);
// Fills `buffer` with exactly `size` bytes, reading until they are all in, the stream ends, an error
// or `spice.timeoutMs` has passed since the call began. Processing thread only.
bool spice_read(SpiceChannel& channel, void* buffer, size_t size);
// Reads and drops `size` bytes through an 8192-byte scratch buffer, within `spice.timeoutMs` like
// spice_read; prints nothing.
bool spice_discard(SpiceChannel& channel, size_t size);
// Frames one message behind a SpiceDataHeader carrying the channel's next serial; header and body
// leave in two sends under `writeLock`. True when both were sent whole.
bool spice_write_msg(SpiceChannel& channel, uint32_t type, const void* buffer, uint32_t size);
// Counts one received message and sends SPICE_MSGC_ACK when the window is reached.
bool spice_process_ack(SpiceChannel& channel);
// Closes the channel under its `writeLock`.
void spice_disconnect_channel(SpiceChannel& channel);

// ---- link (link.cpp) ----

// Connects the channel's TCP socket to spice.addr and runs the link handshake with the encrypted
// password. True when linked; false with the channel closed.
bool spice_connect_channel(SpiceChannel& channel);

// ---- session (session.cpp) ----

// `host` must be a dotted IPv4 address and `password` at most 31 characters. Links the main channel.
bool spice_connect(const char* host, uint16_t port, const char* password);
// Both channels connected (their init messages may still be due).
bool spice_ready();
// One protocol step: waits at most 1 s, then reads and handles one message per readable channel.
bool spice_process();
// Closes both channels and clears the session id.
void spice_disconnect();
// Reads the next header and handles the messages every channel knows; `handled` tells whether the
// message was consumed.
bool spice_on_common_read(SpiceChannel& channel, SpiceDataHeader& header, bool& handled);
bool spice_on_main_channel_read();
bool spice_on_inputs_channel_read();

// ---- input messages (input.cpp), sent from the input thread ----

// `code` is a set 1 make code: one byte, or 0xE0 in the second byte and the scan byte in the low byte.
bool spice_key_down(uint32_t code);
bool spice_key_up(uint32_t code);
// Asks for server (true) or client (false) mouse mode, on the main channel.
bool spice_mouse_mode(bool server);
bool spice_mouse_position(uint32_t x, uint32_t y);
bool spice_mouse_motion(int32_t x, int32_t y);
// `button` is a SPICE_MOUSE_BUTTON_* number; 1 to 3 also change spice.mouse.buttonState.
bool spice_mouse_press(uint32_t button);
bool spice_mouse_release(uint32_t button);
