// Bytes on a channel's stream: the socket transport and its stop requests, sending, exact reads,
// discarding, reading a message's body, message framing and the acknowledgement window.
#include "spice/spice.h"

#include "diag.h"
#include "spice/messages.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

Spice spice;

void spice_reset()
{
    for (SpiceChannel* ch : {&spice.scMain, &spice.scInputs}) {
        if (ch->connected)
            spice_io->close(*ch);
        ch->connected = false;
        ch->initDone = false;
        ch->socket = -1;
        ch->ackFrequency = 0;
        ch->ackCount = 0;
        ch->serial = 0;
        ch->bodyLen = 0;
    }
    memset(spice.password, 0, sizeof spice.password);
    spice.addr = sockaddr_in{};
    spice.sessionID = 0;
    spice.channelID = 0;
    spice.kb.modifiers = 0;
    spice.mouse.buttonState = 0;
    spice.timeoutMs = SPICE_TIMEOUT_MS;
    spice_clear_stop();
}

static_assert(sizeof(SpiceDataHeader) == 18);

// ---- stop requests ----

namespace {

std::atomic<bool> gStop{false};
// Readable once a stop was requested: every wait of the socket transport polls it beside its socket.
// Made before main runs, so a signal handler always finds it.
const int gStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

}  // namespace

// Any thread and signal handlers: only an atomic store and a write(2).
void spice_request_stop()
{
    gStop.store(true);
    uint64_t one = 1;
    if (gStopFd >= 0 && write(gStopFd, &one, sizeof one) < 0) {
        // the counter is already far from 0: the descriptor stays readable
    }
}

bool spice_stop_requested()
{
    return gStop.load();
}

void spice_clear_stop()
{
    uint64_t count;
    if (gStopFd >= 0 && read(gStopFd, &count, sizeof count) < 0) {
        // nothing was requested
    }
    gStop.store(false);
}

int spice_stop_fd()
{
    return gStopFd;
}

// ---- the socket transport ----

namespace {

// Milliseconds from now until `end`, 0 once it has passed.
int msUntil(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : (int)std::min<long long>(left + 1, 1 << 30);
}

// Waits for `events` on `fd` or a stop, at most `ms`: 1 ready, 0 after the time (errno EAGAIN) or on a
// stop (errno ECANCELED), -1 when poll fails. Signals that interrupt the wait do not end it.
int waitFor(int fd, short events, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (gStop.load()) {
            errno = ECANCELED;
            return 0;
        }
        pollfd p[2] = {{fd, events, 0}, {gStopFd, POLLIN, 0}};
        int ready = poll(p, 2, msUntil(end));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (p[1].revents & POLLIN) {
            errno = ECANCELED;
            return 0;
        }
        if (p[0].revents)
            return 1;
        if (msUntil(end) == 0) {
            errno = EAGAIN;
            return 0;
        }
    }
}

// Main thread. A non-blocking connect finished by a wait, so that a stop ends it as well as the time.
bool socketOpen(SpiceChannel& channel)
{
    channel.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (channel.socket < 0) {
        DIAG_AS("spice_tcp_connect", 'E', "socket: %s", strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(channel.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int err = 0;
    if (connect(channel.socket, reinterpret_cast<const sockaddr*>(&spice.addr), sizeof spice.addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            int ready = waitFor(channel.socket, POLLOUT, (int)std::min<unsigned>(spice.timeoutMs, 1u << 30));
            socklen_t len = sizeof err;
            if (ready == 1 && getsockopt(channel.socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            else if (ready != 1)
                err = errno;
        }
    }
    if (err == 0)
        return true;

    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &spice.addr.sin_addr, host, sizeof host);
    unsigned port = ntohs(spice.addr.sin_port);
    if (err == EAGAIN || err == EINPROGRESS)
        DIAG_AS("spice_tcp_connect", 'E', "connect to %s:%u timed out after %u ms", host, port, spice.timeoutMs);
    else if (err == ECANCELED)
        DIAG_AS("spice_tcp_connect", 'E', "connect to %s:%u stopped", host, port);
    else
        DIAG_AS("spice_tcp_connect", 'E', "connect to %s:%u: %s", host, port, strerror(err));
    close(channel.socket);
    return false;
}

int socketWait(SpiceChannel* const* channels, bool* ready, int count, int ms)
{
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    pollfd fds[3];
    for (int i = 0; i < count; i++)
        fds[i] = {channels[i]->socket, POLLIN, 0};
    fds[count] = {gStopFd, POLLIN, 0};
    if (gStop.load())
        return 0;
    int n = poll(fds, (nfds_t)count + 1, ms);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n < 0)
        return -1;
    if (fds[count].revents & POLLIN)
        return 0;
    int readable = 0;
    for (int i = 0; i < count; i++) {
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        readable += ready[i];
    }
    return readable;
}

ssize_t socketRead(SpiceChannel& channel, void* buffer, size_t size, int ms)
{
    for (;;) {
        int ready = waitFor(channel.socket, POLLIN, ms);
        if (ready <= 0)
            return -1;
        ssize_t n = recv(channel.socket, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return n;
        // woken without bytes after all: wait for the rest of the time (the caller's deadline holds)
    }
}

ssize_t socketSend(SpiceChannel& channel, const void* buffer, size_t size, int ms)
{
    // MSG_NOSIGNAL: a peer that has gone makes the send fail instead of raising SIGPIPE.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto* src = static_cast<const uint8_t*>(buffer);
    size_t sent = 0;
    do {
        ssize_t n = send(channel.socket, src + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return sent > 0 ? (ssize_t)sent : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (waitFor(channel.socket, POLLOUT, msUntil(end)) != 1)
            return (ssize_t)sent;
    } while (sent < size);
    return (ssize_t)sent;
}

void socketCut(SpiceChannel& channel)
{
    shutdown(channel.socket, SHUT_RDWR);
}

void socketClose(SpiceChannel& channel)
{
    close(channel.socket);
}

}  // namespace

const SpiceIo spice_socket_io = {socketOpen, socketWait, socketRead, socketSend, socketCut, socketClose};
const SpiceIo* spice_io = &spice_socket_io;

// ---- reads and writes ----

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

    ssize_t sent = spice_io->send(channel, buffer, (size_t)size, (int)std::min<unsigned>(spice.timeoutMs, 1u << 30));
    if (sent != size)
        DIAG('W', "incomplete write");
    return sent;
}

namespace {

// One deadline for a whole spice_read or spice_discard: a server trickling a byte now and then must
// not keep the protocol thread for longer than `spice.timeoutMs`, however many reads that takes.
struct ReadDeadline {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::milliseconds(spice.timeoutMs);
    int left() const { return msUntil(end); }
};

}  // namespace

// Protocol thread. A read returns what has arrived so far, so a message that TCP delivers in
// pieces takes several reads; all of them together get `spice.timeoutMs`.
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
        ssize_t n = spice_io->read(channel, dst + got, size - got, deadline.left());
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0)
            DIAG('E', "end of stream after %zu of %zu bytes", got, size);
        else if (errno == ECANCELED)
            DIAG('E', "stopped with %zu of %zu bytes read", got, size);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            DIAG('E', "timed out with %zu of %zu bytes read", got, size);
        else
            DIAG('E', "read error after %zu of %zu bytes: %s", got, size, strerror(errno));
        return false;
    }
    return true;
}

// Reads `size` bytes into `dst`, or drops them when `dst` is null (through an 8192-byte scratch
// buffer), all within `deadline`; prints nothing.
static bool spice_fill(SpiceChannel& channel, uint8_t* dst, size_t size, const ReadDeadline& deadline)
{
    uint8_t scratch[8192];
    while (size > 0) {
        size_t want = dst ? size : std::min(size, sizeof scratch);
        ssize_t n = spice_io->read(channel, dst ? dst : scratch, want, deadline.left());
        if (n <= 0)
            return false;
        size -= (size_t)n;
        if (dst)
            dst += n;
    }
    return true;
}

// Protocol thread. Bounded like spice_read; the caller reports a failure.
bool spice_discard(SpiceChannel& channel, size_t size)
{
    return spice_fill(channel, nullptr, size, ReadDeadline{});
}

// Protocol thread. The record and the rest of the body to the cap are read like spice_read
// (which reports); with `quietRest` the rest is read without a line instead, under a deadline of
// its own. What lies beyond the cap is dropped under that deadline too. `restLost` tells that the
// part after the record did not come and nothing was printed for it.
bool spice_read_body(SpiceChannel& channel, const SpiceDataHeader& header, uint32_t record, bool quietRest,
                     bool& restLost)
{
    restLost = false;
    const uint32_t size = header.size;  // a packed field: no reference to it
    uint32_t keep = std::min(size, SPICE_BODY_CAP);
    record = std::min(record, keep);
    channel.bodyLen = 0;
    if (!spice_read(channel, channel.body, quietRest ? record : keep))
        return false;
    ReadDeadline rest;
    if ((quietRest && !spice_fill(channel, channel.body + record, keep - record, rest)) ||
        !spice_fill(channel, nullptr, size - keep, rest)) {
        restLost = true;
        return false;
    }
    channel.bodyLen = keep;
    return true;
}

// Part of a message is in the stream and the rest will never follow: whatever is sent next would be
// read as the end of this one. End the stream both ways (under `writeLock`, the descriptor stays
// ours) so that no later message goes out on it and the reader sees the end of the session.
static void spice_cut_stream(SpiceChannel& channel)
{
    spice_io->cut(channel);
}

// Protocol thread and input thread.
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

// Protocol thread, after each message read and handled without failure. With window W the first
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

// Protocol thread (at the end of the session, or when the link or the main init fails).
void spice_disconnect_channel(SpiceChannel& channel)
{
    std::lock_guard<std::mutex> lock(channel.writeLock);
    if (channel.connected)
        spice_io->close(channel);
    channel.connected = false;
}
