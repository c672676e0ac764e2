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

// Bodies up to this many bytes are held whole in the channel's own buffer; every record the client
// parses, a notification's text included, fits. Of a longer body the first this many bytes are kept
// and the rest is dropped.
inline constexpr uint32_t SPICE_BODY_CAP = 64 * 1024;

// The default of `Spice::timeoutMs`.
inline constexpr unsigned SPICE_TIMEOUT_MS = 10000;

// "Protocol thread" below is the thread that reads the channels: the main thread during start-up
// (the links and the main init), the protocol thread once it is started.
struct SpiceChannel {
    // Set by the link once TCP is connected, cleared by spice_disconnect_channel; changed under
    // `writeLock` so that a sender on the input thread sees a consistent value.
    bool connected = false;
    bool initDone = false;       // the channel's init message arrived; protocol thread only
    uint8_t channelType = 0;     // SPICE_CHANNEL_MAIN or SPICE_CHANNEL_INPUTS, fixed for the run
    int socket = -1;             // -1 until the first link; keeps its number after the channel is closed
    uint32_t ackFrequency = 0;   // window of the last SET_ACK, 0: none sent; protocol thread
    uint32_t ackCount = 0;       // messages counted towards the next acknowledgement; protocol thread
    uint32_t serial = 0;         // serial of the next message sent; taken and advanced under `writeLock`
    std::mutex writeLock{};      // held for a whole message sent and for the close; never re-entered
    // The body of the message being handled, as read behind its header: `bodyLen` bytes (at most
    // SPICE_BODY_CAP of the header's size). Protocol thread only.
    uint32_t bodyLen = 0;
    uint8_t body[SPICE_BODY_CAP] = {};
};

struct SpiceKeyboard {
    uint32_t modifiers = 0;  // modifier state the server last announced; written by the protocol thread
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
    unsigned timeoutMs = SPICE_TIMEOUT_MS;
};

// The session record of the process (defined in transport.cpp). Its fields say which thread owns them.
extern Spice spice;
// Puts `spice` back as it is at program start: a channel still connected is closed through
// `spice_io`, both sockets at -1, no session, password or address, the default time-out, and a stop
// request taken back. Only while no thread uses the session (at start, and between tests).
void spice_reset();

// ---- the byte stream under the channels (transport.cpp) ----

// What the client does with a channel's bytes. The default, spice_socket_io, runs over the channel's
// TCP socket; a program may put another in `spice_io` before the session starts (the fuzz targets
// feed the client from memory). Every wait ends early on a stop request (spice_request_stop).
struct SpiceIo {
    // Makes the channel's stream to spice.addr and stores its descriptor in `socket`; false, with a
    // line, when that fails or a stop comes first.
    bool (*open)(SpiceChannel& channel);
    // Waits at most `ms` until one of the `count` channels has bytes (or its end) to read; marks
    // them in `ready`. The number ready, 0 after the time or on a stop, -1 when the wait fails.
    int (*wait)(SpiceChannel* const* channels, bool* ready, int count, int ms);
    // One read of at most `size` bytes, waiting at most `ms` for the first: the count, 0 at the end
    // of the stream, -1 on an error (errno EAGAIN once `ms` has passed, ECANCELED on a stop).
    ssize_t (*read)(SpiceChannel& channel, void* buffer, size_t size, int ms);
    // Sends `size` bytes, waiting at most `ms` in all for room: the count taken (short after the
    // time, on a stop or an error that follows some bytes), or -1.
    ssize_t (*send)(SpiceChannel& channel, const void* buffer, size_t size, int ms);
    // Ends the stream both ways, the descriptor staying the channel's.
    void (*cut)(SpiceChannel& channel);
    void (*close)(SpiceChannel& channel);
};

extern const SpiceIo spice_socket_io;
extern const SpiceIo* spice_io;

// Asks every wait of the client to end now, and every later one at once: a connect, a read, a send
// or a protocol step then fails (a step: returns true with nothing read). Safe in a signal handler;
// the request stays for the rest of the run.
void spice_request_stop();
bool spice_stop_requested();
// Takes a stop request back; for tests that stop one session and start the next in one process.
void spice_clear_stop();
// The descriptor that becomes readable on a stop request, for waits of the socket transport.
int spice_stop_fd();

// ---- transport and framing (transport.cpp) ----

// Sends `size` bytes in one send; the count the socket took (maybe short), or -1. Takes no lock.
ssize_t spice_write(SpiceChannel& channel, const void* buffer, ssize_t size);
// Fills `buffer` with exactly `size` bytes, reading until they are all in, the stream ends, an error
// or `spice.timeoutMs` has passed since the call began. Protocol thread only.
bool spice_read(SpiceChannel& channel, void* buffer, size_t size);
// Reads and drops `size` bytes through an 8192-byte scratch buffer, within `spice.timeoutMs` like
// spice_read; prints nothing.
bool spice_discard(SpiceChannel& channel, size_t size);
// Frames one message behind a SpiceDataHeader carrying the channel's next serial; header and body
// leave in two sends under `writeLock`. True when both were sent whole.
bool spice_write_msg(SpiceChannel& channel, uint32_t type, const void* buffer, uint32_t size);
// Reads the body of a message whose header was read: `header.size` bytes, of which the first
// SPICE_BODY_CAP go into `channel.body` (`bodyLen` their count) and the rest are dropped. The
// kept part is read like spice_read, which reports; with `quietRest` only its first `record` bytes
// are, and the rest is read without a line. What follows the kept part (or with `quietRest` the
// record) gets `spice.timeoutMs` of its own; when it does not come, `restLost` is set and nothing
// is printed for it.
bool spice_read_body(SpiceChannel& channel, const SpiceDataHeader& header, uint32_t record, bool quietRest,
                     bool& restLost);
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
// Reads the next message's header; false (with "read failure") when it does not come whole.
bool spice_on_common_read(SpiceChannel& channel, SpiceDataHeader& header);
// Read and handle one message of the main and of the inputs channel.
bool spice_on_main_channel_read();
bool spice_on_inputs_channel_read();

// A message handler, picked by message type from a channel's table. `onHeader` runs on the header
// alone, before the body is read (a refused message's body stays unread): false ends the step.
// `onBody` runs on the body, of which at least `record` bytes are there: `size` bytes from `body`,
// at most SPICE_BODY_CAP. A body shorter than `record` is a protocol error and the step fails; the
// bytes behind the record are ignored. Either function may be empty.
struct SpiceHandler {
    uint16_t type;
    const char* name;
    uint32_t record;
    // When set, the body behind the record is dropped quietly and this line reports its loss (the
    // ping's extra bytes); null: the whole body is read and reported like spice_read.
    const char* restLost;
    bool (*onHeader)(SpiceChannel& channel, const SpiceDataHeader& header);
    bool (*onBody)(SpiceChannel& channel, const uint8_t* body, uint32_t size);
};
// Runs `handler` on a message whose header was read: onHeader, the body, its size checked, onBody.
// Prints the protocol error line for a short body.
bool spice_handle(SpiceChannel& channel, const SpiceHandler& handler, const SpiceDataHeader& header);
// The handler of `type` for `channel` in its present state: the common messages once the channel's
// init arrived, then the channel's own. Null for a message the channel does not know.
const SpiceHandler* spice_find_handler(const SpiceChannel& channel, uint16_t type);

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
