// Bytes on a channel's socket: sending, exact reads, discarding, message framing and the
// acknowledgement window.
#include "spice/spice.h"

#include "diag.h"
#include "spice/messages.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Spice spice;

static_assert(sizeof(SpiceDataHeader) == 18);

// Any thread, under the caller's lock where one is needed (spice_write_msg holds `writeLock`).
ssize_t spice_write(SpiceChannel& channel, const void* buffer, ssize_t size)
{
    if (!channel.connected) {
        DIAG('E', "not connected");
        return -1;
    }
    if (!buffer || size < 0) {
        DIAG('E', "invalid buffer argument supplied");
        return -1;
    }

    // MSG_NOSIGNAL: a peer that has gone makes the send fail instead of raising SIGPIPE.
    ssize_t sent;
    do
        sent = send(channel.socket, buffer, (size_t)size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);

    if (sent != size)
        DIAG('W', "incomplete write");
    return sent;
}

// Processing thread. A blocking read returns what has arrived so far, so a message that TCP
// delivers in pieces takes several reads; the socket's receive time-out bounds each of them.
bool spice_read(SpiceChannel& channel, void* buffer, size_t size)
{
    if (!channel.connected) {
        DIAG('E', "not connected");
        return false;
    }
    if (!buffer) {
        DIAG('E', "invalid buffer argument supplied");
        return false;
    }

    auto* dst = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(channel.socket, dst + got, size - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            DIAG('E', "end of stream after %zu of %zu bytes", got, size);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            DIAG('E', "timed out with %zu of %zu bytes read", got, size);
        else
            DIAG('E', "read error after %zu of %zu bytes: %s", got, size, strerror(errno));
        return false;
    }
    return true;
}

// Processing thread.
bool spice_discard(SpiceChannel& channel, size_t size)
{
    uint8_t scratch[8192];
    while (size > 0) {
        size_t want = size < sizeof scratch ? size : sizeof scratch;
        ssize_t n = read(channel.socket, scratch, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size -= (size_t)n;
    }
    return true;
}

// Part of a message is in the stream and the rest will never follow: whatever is sent next would be
// read as the end of this one. End the stream both ways (under `writeLock`, the descriptor stays
// ours) so that no later message goes out on it and the reader sees the end of the session.
static void spice_cut_stream(SpiceChannel& channel)
{
    shutdown(channel.socket, SHUT_RDWR);
}

// Processing thread and input thread.
bool spice_write_msg(SpiceChannel& channel, uint32_t type, const void* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(channel.writeLock);

    SpiceDataHeader header{};
    header.serial = channel.serial++;  // used up even when the sends below fail
    header.type = (uint16_t)type;
    header.size = size;
    header.sub_list = 0;

    ssize_t sent = spice_write(channel, &header, sizeof header);
    if (sent != (ssize_t)sizeof header) {
        DIAG('E', "failed to write message header");
        if (sent > 0)
            spice_cut_stream(channel);
        return false;
    }

    sent = spice_write(channel, buffer, (ssize_t)size);
    if (sent != (ssize_t)size) {
        DIAG('E', "failed to write message body");
        spice_cut_stream(channel);
        return false;
    }
    return true;
}

// Processing thread, after each message read and handled without failure. With window W the first
// acknowledgement follows the W-th message after the SET_ACK (which is counted itself), then every
// W + 1 messages.
bool spice_process_ack(SpiceChannel& channel)
{
    if (channel.ackFrequency == 0)
        return true;

    uint32_t old = channel.ackCount;
    // A later SET_ACK may bring a window below the count already reached, which the count would
    // then never meet again: start counting afresh from that SET_ACK.
    if (old > channel.ackFrequency)
        old = 0;
    channel.ackCount = old + 1;

    if (old != channel.ackFrequency)
        return true;

    channel.ackCount = 0;
    SpiceMsgcAck ack{};
    return spice_write_msg(channel, SPICE_MSGC_ACK, &ack, sizeof ack);
}

// Processing thread (at the end of the session, or when the link or the main init fails).
void spice_disconnect_channel(SpiceChannel& channel)
{
    std::lock_guard<std::mutex> lock(channel.writeLock);
    if (channel.connected)
        close(channel.socket);
    channel.connected = false;
}
