// The session: connecting, one protocol step, and the dispatch of what each channel receives.
#include "spice/spice.h"

#include "diag.h"
#include "spice/messages.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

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

// Processing thread.
void spice_disconnect()
{
    spice_disconnect_channel(spice.scMain);
    spice_disconnect_channel(spice.scInputs);
    spice.sessionID = 0;
    spice_forget_password();
}

// Reads the `message_len` + 1 bytes of a notification's text and prints it on one line.
static bool spice_read_notify_text(SpiceChannel& channel, uint32_t len)
{
    char text[SPICE_MAX_NOTIFY_TEXT + 1];
    if (!spice_read(channel, text, (size_t)len + 1))
        return false;
    text[len] = '\0';  // whatever the server put there, the text ends inside what was received
    // The server's text goes to a terminal: no line breaks or escape sequences of its making.
    for (char* c = text; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = '?';
    DIAG_LIMITED_AS("spice_on_common_read", 'I', "notify message: %s", text);
    return true;
}

// Processing thread.
bool spice_on_common_read(SpiceChannel& channel, SpiceDataHeader& header, bool& handled)
{
    handled = false;
    if (!spice_read(channel, &header, sizeof header)) {
        DIAG('E', "read failure");
        return false;
    }
    // Until its init message the channel's own reader takes every message.
    if (!channel.initDone)
        return true;

    switch (header.type) {
    case SPICE_MSG_MIGRATE:
    case SPICE_MSG_MIGRATE_DATA:
        handled = true;
        DIAG('W', "migration is not supported");
        return false;

    case SPICE_MSG_SET_ACK: {
        DIAG_LIMITED('I', "SPICE_MSG_SET_ACK");
        handled = true;
        SpiceMsgSetAck setAck;
        if (!spice_read(channel, &setAck, sizeof setAck))
            return false;
        channel.ackFrequency = setAck.window;
        SpiceMsgcAckSync sync{.generation = setAck.generation};
        return spice_write_msg(channel, SPICE_MSGC_ACK_SYNC, &sync, sizeof sync);
    }

    case SPICE_MSG_PING: {
        handled = true;
        if (header.size < sizeof(SpiceMsgPing)) {
            DIAG('E', "ping of %u bytes is shorter than its %zu-byte record", header.size, sizeof(SpiceMsgPing));
            return false;
        }
        SpiceMsgPing ping;
        if (!spice_read(channel, &ping, sizeof ping))
            return false;
        if (!spice_discard(channel, header.size - sizeof ping)) {
            DIAG('E', "failed discarding enough bytes from the ping packet");
            return false;
        }
        SpiceMsgcPong pong = ping;
        return spice_write_msg(channel, SPICE_MSGC_PONG, &pong, sizeof pong);
    }

    case SPICE_MSG_WAIT_FOR_CHANNELS:
    case SPICE_MSG_DISCONNECTING:
        handled = true;
        DIAG('F', "ignored wait-for-channels or disconnect message");
        return false;

    case SPICE_MSG_NOTIFY: {
        SpiceMsgNotify notify;
        if (!spice_read(channel, &notify, sizeof notify))
            return false;
        handled = true;
        if (notify.message_len > SPICE_MAX_NOTIFY_TEXT) {
            DIAG_LIMITED('W', "notification text of %u bytes dropped, more than %u", notify.message_len,
                 SPICE_MAX_NOTIFY_TEXT);
            if (!spice_discard(channel, (size_t)notify.message_len + 1)) {
                DIAG('E', "failed discarding the notification text");
                return false;
            }
            return true;
        }
        return spice_read_notify_text(channel, notify.message_len);
    }

    default:
        return true;  // the body is left for the channel's own reader
    }
}

// Processing thread. The main channel's first message must be its init, which gives the session id,
// settles the mouse mode and links the inputs channel.
bool spice_on_main_channel_read()
{
    SpiceChannel& channel = spice.scMain;
    SpiceDataHeader header;
    bool handled;
    if (!spice_on_common_read(channel, header, handled)) {
        DIAG('E', "read failure");
        return false;
    }
    if (handled)
        return true;

    if (channel.initDone) {
        DIAG_LIMITED('W', "main channel unhandled message type %u", header.type);
        spice_discard(channel, header.size);  // a broken stream shows at the next read
        return true;
    }

    if (header.type != SPICE_MSG_MAIN_INIT) {
        spice_disconnect();
        DIAG('E', "expected main init message but got type %u", header.type);
        return false;
    }

    channel.initDone = true;
    SpiceMsgMainInit init;
    if (!spice_read(channel, &init, sizeof init)) {
        spice_disconnect();
        return false;
    }
    spice.sessionID = init.session_id;

    if (init.current_mouse_mode != SPICE_MOUSE_MODE_CLIENT && !spice_mouse_mode(false)) {
        DIAG('E', "failed to set mouse mode");
        return false;
    }

    bool linked = spice_connect_channel(spice.scInputs);
    spice_forget_password();  // the inputs channel was the last link of the run
    if (!linked) {
        DIAG('E', "failed to connect inputs channel");
        return false;
    }
    return true;
}

// Processing thread.
bool spice_on_inputs_channel_read()
{
    SpiceChannel& channel = spice.scInputs;
    SpiceDataHeader header;
    bool handled;
    if (!spice_on_common_read(channel, header, handled)) {
        DIAG('E', "read failure");
        return false;
    }
    if (handled)
        return true;

    switch (header.type) {
    case SPICE_MSG_INPUTS_KEY_MODIFIERS: {
        SpiceMsgInputsKeyModifiers mods;
        if (!spice_read(channel, &mods, sizeof mods))
            return false;
        spice.kb.modifiers = mods.modifiers;
        return true;
    }
    case SPICE_MSG_INPUTS_MOUSE_MOTION_ACK:
        return true;
    case SPICE_MSG_INPUTS_INIT: {
        if (channel.initDone) {
            DIAG('E', "input init message already done");
            return false;
        }
        channel.initDone = true;
        SpiceMsgInputsInit init;
        return spice_read(channel, &init, sizeof init);
    }
    default:
        DIAG_LIMITED('W', "inputs channel unhandled message type %u", header.type);
        spice_discard(channel, header.size);
        return true;
    }
}

// Processing thread: the main thread during start-up, the protocol thread afterwards.
bool spice_process()
{
    // The descriptor of a closed channel may already belong to something else.
    if (!spice.scMain.connected) {
        DIAG('E', "not connected");
        return false;
    }

    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    pollfd fds[2] = {{spice.scMain.socket, POLLIN, 0}, {-1, POLLIN, 0}};
    SpiceChannel* owners[2] = {&spice.scMain, nullptr};
    nfds_t count = 1;
    if (spice.scInputs.connected) {
        fds[1].fd = spice.scInputs.socket;
        owners[1] = &spice.scInputs;
        count = 2;
    }

    int ready = poll(fds, count, 1000);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready < 0) {
        DIAG('E', "select failure");
        return false;
    }
    if (ready == 0)
        return true;

    // Serve each readable channel once, in ascending order of descriptor number. A channel linked
    // during this step (the inputs channel, by the main init) was not waited on and waits its turn.
    nfds_t order[2] = {0, 1};
    if (count == 2 && fds[1].fd < fds[0].fd) {
        order[0] = 1;
        order[1] = 0;
    }
    for (nfds_t i = 0; i < count; i++) {
        const pollfd& p = fds[order[i]];
        if (p.revents & POLLNVAL) {
            DIAG('E', "select failure");
            return false;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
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
