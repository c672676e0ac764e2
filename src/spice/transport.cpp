// Bytes on a channel's socket: sending, exact reads, discarding, message framing and the
// acknowledgement window.
#include "spice/spice.h"

#include "diag.h"
#include "spice/messages.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

namespace {

// One deadline for a whole spice_read or spice_discard: a server trickling a byte now and then must
// not keep the processing thread for longer than `spice.timeoutMs`, however many reads that takes.
class ReadDeadline {
public:
    ReadDeadline() : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(spice.timeoutMs)) {}

    // Waits until the socket has bytes (or its end, or an error) to read; false with errno EAGAIN
    // once the deadline has passed.
    bool wait(int socket) const
    {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = EAGAIN;
                return false;
            }
            pollfd p{socket, POLLIN, 0};
            int ready = poll(&p, 1, (int)std::min<long long>(left.count() + 1, 1 << 30));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace

// Processing thread. A blocking read returns what has arrived so far, so a message that TCP
// delivers in pieces takes several reads; all of them together get `spice.timeoutMs`.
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
    ReadDeadline deadline;
    while (got < size) {
        ssize_t n = deadline.wait(channel.socket) ? read(channel.socket, dst + got, size - got) : -1;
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

// Processing thread. Bounded like spice_read; the caller reports a failure.
bool spice_discard(SpiceChannel& channel, size_t size)
{
    uint8_t scratch[8192];
    ReadDeadline deadline;
    while (size > 0) {
        size_t want = size < sizeof scratch ? size : sizeof scratch;
        ssize_t n = deadline.wait(channel.socket) ? read(channel.socket, scratch, want) : -1;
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
