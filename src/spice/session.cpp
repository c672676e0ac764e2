// The session: connecting, one protocol step, and the dispatch of what each channel receives.
#include "spice/spice.h"

#include "diag.h"
#include "spice/messages.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <iterator>

// Longest notification text that is printed; a longer one is dropped unread.
static constexpr uint32_t SPICE_MAX_NOTIFY_TEXT = 4096;

// Once no link is due any more the password is not kept in clear.
static void spice_forget_password()
{
    OPENSSL_cleanse(spice.password, sizeof spice.password);
}

// Main thread, during start-up.
bool spice_connect(const char* host, uint16_t port, const char* password)
{
    if (!password)
        password = "";
    // Never name the password itself in a line, nor its length.
    if (strnlen(password, sizeof spice.password) >= sizeof spice.password) {
        DIAG('E', "password refused: it has more than %zu characters", sizeof spice.password - 1);
        return false;
    }
    memset(spice.password, 0, sizeof spice.password);
    memcpy(spice.password, password, strlen(password));

    memset(&spice.addr, 0, sizeof spice.addr);
    if (!host || inet_pton(AF_INET, host, &spice.addr.sin_addr) != 1) {
        DIAG('E', "server address \"%s\" is not a dotted IPv4 address", host ? host : "(none)");
        spice_forget_password();
        return false;
    }
    spice.addr.sin_family = AF_INET;
    spice.addr.sin_port = htons(port);

    spice.channelID = 0;
    if (!spice_connect_channel(spice.scMain)) {
        DIAG('E', "connect main channel failed");
        spice_forget_password();
        return false;
    }
    return true;
}

// Main thread, during start-up.
bool spice_ready()
{
    return spice.scMain.connected && spice.scInputs.connected;
}

// Protocol thread.
void spice_disconnect()
{
    spice_disconnect_channel(spice.scMain);
    spice_disconnect_channel(spice.scInputs);
    spice.sessionID = 0;
    spice_forget_password();
}

// ---- notification text ----

// Length of the UTF-8 sequence that starts at `p` (at most `left` bytes), 0 when none starts there:
// a lead byte and its continuation bytes, whatever code point they make.
static size_t spice_utf8_length(const unsigned char* p, size_t left)
{
    size_t len = p[0] >= 0xC2 && p[0] <= 0xDF ? 2 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3 : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : 0;
    if (len == 0 || len > left)
        return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

// In place, up to the first NUL: every control a terminal may act on becomes '?' (C0 controls, DEL,
// C1 controls as single bytes 0x80-0x9F and as their UTF-8 forms U+0080-U+009F); other UTF-8 text is
// kept as it is.
static void spice_sanitize_text(char* text)
{
    auto* in = reinterpret_cast<unsigned char*>(text);
    auto* out = in;
    size_t left = strlen(text);
    while (left > 0) {
        size_t len = spice_utf8_length(in, left);
        if (len == 2 && in[0] == 0xC2 && in[1] <= 0x9F) {
            *out++ = '?';
        } else if (len > 0) {
            memmove(out, in, len);
            out += len;
        } else {
            unsigned char c = in[0];
            *out++ = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ? '?' : c;
            len = 1;
        }
        in += len;
        left -= len;
    }
    *out = '\0';
}

// ---- the messages of every channel, once its init arrived ----

// The lines of these handlers carry the name of the common reader, as each layer's lines do.
static const char* const COMMON = "spice_on_common_read";

static bool spice_refuse_migration(SpiceChannel&, const SpiceDataHeader&)
{
    DIAG_AS(COMMON, 'W', "migration is not supported");
    return false;
}

static bool spice_refuse_wait_or_disconnect(SpiceChannel&, const SpiceDataHeader&)
{
    DIAG_AS(COMMON, 'F', "ignored wait-for-channels or disconnect message");
    return false;
}

static bool spice_announce_set_ack(SpiceChannel&, const SpiceDataHeader&)
{
    DIAG_LIMITED_AS(COMMON, 'I', "SPICE_MSG_SET_ACK");
    return true;
}

static bool spice_on_set_ack(SpiceChannel& channel, const uint8_t* body, uint32_t)
{
    SpiceMsgSetAck setAck;
    memcpy(&setAck, body, sizeof setAck);
    channel.ackFrequency = setAck.window;
    SpiceMsgcAckSync sync{.generation = setAck.generation};
    return spice_write_msg(channel, SPICE_MSGC_ACK_SYNC, &sync, sizeof sync);
}

static bool spice_on_ping(SpiceChannel& channel, const uint8_t* body, uint32_t)
{
    SpiceMsgcPong pong;
    memcpy(&pong, body, sizeof pong);
    return spice_write_msg(channel, SPICE_MSGC_PONG, &pong, sizeof pong);
}

// The text follows the record: `message_len` bytes and a NUL, printed up to its first NUL.
static bool spice_on_notify(SpiceChannel&, const uint8_t* body, uint32_t size)
{
    SpiceMsgNotify notify;
    memcpy(&notify, body, sizeof notify);
    if (notify.message_len > SPICE_MAX_NOTIFY_TEXT) {
        DIAG_LIMITED_AS(COMMON, 'W', "notification text of %u bytes dropped, more than %u", notify.message_len,
                        SPICE_MAX_NOTIFY_TEXT);
        return true;
    }
    uint32_t need = (uint32_t)sizeof notify + notify.message_len + 1;
    if (size < need) {
        DIAG_AS(COMMON, 'E', "message type %u (SPICE_MSG_NOTIFY) of %u bytes is shorter than its %u bytes of record and text",
                SPICE_MSG_NOTIFY, size, need);
        return false;
    }
    char text[SPICE_MAX_NOTIFY_TEXT + 1];
    memcpy(text, body + sizeof notify, notify.message_len);
    text[notify.message_len] = '\0';  // whatever the server put there, the text ends inside the body
    // The server's text goes to a terminal: no line breaks or escape sequences of its making.
    spice_sanitize_text(text);
    DIAG_LIMITED_AS(COMMON, 'I', "notify message: %s", text);
    return true;
}

static const SpiceHandler COMMON_HANDLERS[] = {
    {SPICE_MSG_MIGRATE, "SPICE_MSG_MIGRATE", 0, nullptr, spice_refuse_migration, nullptr},
    {SPICE_MSG_MIGRATE_DATA, "SPICE_MSG_MIGRATE_DATA", 0, nullptr, spice_refuse_migration, nullptr},
    {SPICE_MSG_SET_ACK, "SPICE_MSG_SET_ACK", sizeof(SpiceMsgSetAck), nullptr, spice_announce_set_ack, spice_on_set_ack},
    {SPICE_MSG_PING, "SPICE_MSG_PING", sizeof(SpiceMsgPing), "failed discarding enough bytes from the ping packet", nullptr, spice_on_ping},
    {SPICE_MSG_WAIT_FOR_CHANNELS, "SPICE_MSG_WAIT_FOR_CHANNELS", 0, nullptr, spice_refuse_wait_or_disconnect, nullptr},
    {SPICE_MSG_DISCONNECTING, "SPICE_MSG_DISCONNECTING", 0, nullptr, spice_refuse_wait_or_disconnect, nullptr},
    {SPICE_MSG_NOTIFY, "SPICE_MSG_NOTIFY", sizeof(SpiceMsgNotify), nullptr, nullptr, spice_on_notify},
};

// ---- the main channel ----

// Set before the body is read: a main init whose body does not come still counts as the first message.
static bool spice_begin_main_init(SpiceChannel& channel, const SpiceDataHeader&)
{
    channel.initDone = true;
    return true;
}

// The init gives the session id, settles the mouse mode and links the inputs channel.
static bool spice_on_main_init(SpiceChannel&, const uint8_t* body, uint32_t)
{
    SpiceMsgMainInit init;
    memcpy(&init, body, sizeof init);
    spice.sessionID = init.session_id;

    if (init.current_mouse_mode != SPICE_MOUSE_MODE_CLIENT && !spice_mouse_mode(false)) {
        DIAG_AS("spice_on_main_channel_read", 'E', "failed to set mouse mode");
        return false;
    }

    bool linked = spice_connect_channel(spice.scInputs);
    spice_forget_password();  // the inputs channel was the last link of the run
    if (!linked) {
        DIAG_AS("spice_on_main_channel_read", 'E', "failed to connect inputs channel");
        return false;
    }
    return true;
}

// Only before the main channel's init: its first message must be the init.
static const SpiceHandler MAIN_FIRST_HANDLERS[] = {
    {SPICE_MSG_MAIN_INIT, "SPICE_MSG_MAIN_INIT", sizeof(SpiceMsgMainInit), nullptr, spice_begin_main_init, spice_on_main_init},
};

// ---- the inputs channel ----

static bool spice_on_key_modifiers(SpiceChannel&, const uint8_t* body, uint32_t)
{
    SpiceMsgInputsKeyModifiers mods;
    memcpy(&mods, body, sizeof mods);
    spice.kb.modifiers = mods.modifiers;
    return true;
}

static bool spice_begin_inputs_init(SpiceChannel& channel, const SpiceDataHeader&)
{
    if (channel.initDone) {
        DIAG_AS("spice_on_inputs_channel_read", 'E', "input init message already done");
        return false;
    }
    channel.initDone = true;
    return true;
}

static const SpiceHandler INPUTS_HANDLERS[] = {
    {SPICE_MSG_INPUTS_INIT, "SPICE_MSG_INPUTS_INIT", sizeof(SpiceMsgInputsInit), nullptr, spice_begin_inputs_init, nullptr},
    {SPICE_MSG_INPUTS_KEY_MODIFIERS, "SPICE_MSG_INPUTS_KEY_MODIFIERS", sizeof(SpiceMsgInputsKeyModifiers), nullptr, nullptr,
     spice_on_key_modifiers},
    {SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, "SPICE_MSG_INPUTS_MOUSE_MOTION_ACK", 0, nullptr, nullptr, nullptr},
};

// ---- framing and dispatch ----

template <size_t N>
static const SpiceHandler* spice_lookup(const SpiceHandler (&table)[N], uint16_t type)
{
    for (const SpiceHandler& h : table)
        if (h.type == type)
            return &h;
    return nullptr;
}

const SpiceHandler* spice_find_handler(const SpiceChannel& channel, uint16_t type)
{
    const SpiceHandler* h = channel.initDone ? spice_lookup(COMMON_HANDLERS, type) : nullptr;
    if (h)
        return h;
    if (channel.channelType == SPICE_CHANNEL_MAIN)
        return channel.initDone ? nullptr : spice_lookup(MAIN_FIRST_HANDLERS, type);
    return spice_lookup(INPUTS_HANDLERS, type);
}

static bool spice_is_common(const SpiceHandler* handler)
{
    return handler >= std::begin(COMMON_HANDLERS) && handler < std::end(COMMON_HANDLERS);
}

// A body shorter than its record is a protocol error: the line names the type and both sizes.
static bool spice_body_fits(const SpiceHandler& handler, const SpiceDataHeader& header)
{
    if (header.size >= handler.record)
        return true;
    DIAG_AS("spice_handle", 'E', "message type %u (%s) of %u bytes is shorter than its %u-byte record", header.type,
            handler.name, header.size, handler.record);
    return false;
}

// The body behind the header, its record first; the handler's own line when the rest does not come.
static bool spice_read_body_of(SpiceChannel& channel, const SpiceHandler& handler, const SpiceDataHeader& header)
{
    bool restLost;
    if (spice_read_body(channel, header, handler.record, handler.restLost != nullptr, restLost))
        return true;
    if (restLost && handler.restLost)
        DIAG_AS(spice_is_common(&handler) ? COMMON : "spice_handle", 'E', "%s", handler.restLost);
    else if (restLost)
        DIAG_AS("spice_handle", 'E', "message type %u (%s): the %u bytes beyond the first %u did not come",
                header.type, handler.name, header.size - SPICE_BODY_CAP, SPICE_BODY_CAP);
    return false;
}

// Protocol thread.
bool spice_handle(SpiceChannel& channel, const SpiceHandler& handler, const SpiceDataHeader& header)
{
    if (handler.onHeader && !handler.onHeader(channel, header))
        return false;
    // A short body is not read: the session ends, and nothing is answered.
    if (!spice_body_fits(handler, header) || !spice_read_body_of(channel, handler, header))
        return false;
    return !handler.onBody || handler.onBody(channel, channel.body, channel.bodyLen);
}

// Protocol thread.
bool spice_on_common_read(SpiceChannel& channel, SpiceDataHeader& header)
{
    if (!spice_read(channel, &header, sizeof header)) {
        DIAG('E', "read failure");
        return false;
    }
    return true;
}

// Protocol thread. The main channel's first message must be its init; after it, the common
// messages are handled and the rest dropped.
bool spice_on_main_channel_read()
{
    SpiceChannel& channel = spice.scMain;
    SpiceDataHeader header;
    if (!spice_on_common_read(channel, header)) {
        DIAG('E', "read failure");
        return false;
    }
    bool first = !channel.initDone;
    const SpiceHandler* handler = spice_find_handler(channel, header.type);
    if (!handler && first) {
        spice_disconnect();
        DIAG('E', "expected main init message but got type %u", header.type);
        return false;
    }
    if (!handler) {
        DIAG_LIMITED('W', "main channel unhandled message type %u", header.type);
        spice_discard(channel, header.size);  // a broken stream shows at the next read
        return true;
    }
    if (first) {
        // Counted as the first message even when its body does not come whole; then nothing of the
        // session is left.
        spice_begin_main_init(channel, header);
        if (!spice_body_fits(*handler, header) || !spice_read_body_of(channel, *handler, header)) {
            spice_disconnect();
            return false;
        }
        return spice_on_main_init(channel, channel.body, channel.bodyLen);
    }
    if (!spice_handle(channel, *handler, header)) {
        DIAG('E', "read failure");
        return false;
    }
    return true;
}

// Protocol thread. Common messages before the inputs channel's init end here as unknown ones.
bool spice_on_inputs_channel_read()
{
    SpiceChannel& channel = spice.scInputs;
    SpiceDataHeader header;
    if (!spice_on_common_read(channel, header)) {
        DIAG('E', "read failure");
        return false;
    }
    const SpiceHandler* handler = spice_find_handler(channel, header.type);
    if (!handler) {
        DIAG_LIMITED('W', "inputs channel unhandled message type %u", header.type);
        spice_discard(channel, header.size);
        return true;
    }
    if (!spice_handle(channel, *handler, header)) {
        if (spice_is_common(handler))
            DIAG('E', "read failure");
        return false;
    }
    return true;
}

// Protocol thread (the main thread during start-up).
bool spice_process()
{
    // The descriptor of a closed channel may already belong to something else.
    if (!spice.scMain.connected) {
        DIAG('E', "not connected");
        return false;
    }

    SpiceChannel* channels[2] = {&spice.scMain, &spice.scInputs};
    int count = spice.scInputs.connected ? 2 : 1;
    bool readable[2] = {false, false};
    // A stop request ends the wait with nothing ready.
    int ready = spice_io->wait(channels, readable, count, 1000);
    if (ready < 0) {
        DIAG('E', "select failure");
        return false;
    }
    if (ready == 0)
        return true;

    // Serve each readable channel once, in ascending order of descriptor number. A channel linked
    // during this step (the inputs channel, by the main init) was not waited on and waits its turn.
    int order[2] = {0, 1};
    if (count == 2 && spice.scInputs.socket < spice.scMain.socket) {
        order[0] = 1;
        order[1] = 0;
    }
    SpiceChannel* const* owners = channels;
    for (int i = 0; i < count; i++) {
        if (!readable[order[i]])
            continue;

        if (owners[order[i]] == &spice.scMain) {
            if (!spice_on_main_channel_read()) {
                DIAG('E', "failed to perform read on main channel");
                return false;
            }
            if (spice.scMain.connected && !spice_process_ack(spice.scMain)) {
                DIAG('E', "failed to process ack on main channel");
                return false;
            }
        } else if (spice.scInputs.connected) {
            if (!spice_on_inputs_channel_read()) {
                DIAG('E', "failed to perform read on inputs channel");
                return false;
            }
            if (!spice_process_ack(spice.scInputs)) {
                DIAG('E', "failed to process ack on inputs channel");
                return false;
            }
        }
    }
    return true;
}
