#include "spice_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int gListen = -1;
int gWake[2] = {-1, -1};  // written to end a wait for a link that never comes
int gBaseDescriptors;

int countDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// Writes everything (until the client is gone), then ends the write side; meanwhile and afterwards
// reads what the client sends, so that neither side can block the other.
void feed(int fd, const uint8_t* data, size_t len)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool writing = true;
    size_t sent = 0;
    if (len == 0) {
        shutdown(fd, SHUT_WR);
        writing = false;
    }
    uint8_t scratch[8192];
    for (;;) {
        pollfd p{fd, (short)(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 5000) <= 0)
            break;  // a client that neither reads nor closes for 5 s: give up on it
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, scratch, sizeof scratch);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;  // the client closed its end
        }
        if (writing && (p.revents & POLLOUT)) {
            ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == len) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
    }
    close(fd);
}

}  // namespace

void harnessInit()
{
    gListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (gListen < 0 || bind(gListen, (sockaddr*)&a, sizeof a) != 0 || listen(gListen, 16) != 0 ||
        getsockname(gListen, (sockaddr*)&a, &alen) != 0 || pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("listener");
        abort();
    }
    harnessResetSpice();
    gBaseDescriptors = countDescriptors();
}

void harnessResetSpice()
{
    sockaddr_in listenAddr{};
    socklen_t alen = sizeof listenAddr;
    getsockname(gListen, (sockaddr*)&listenAddr, &alen);
    for (SpiceChannel* ch : {&spice.scMain, &spice.scInputs}) {
        if (ch->connected)
            close(ch->socket);
        ch->connected = false;
        ch->initDone = false;
        ch->socket = -1;
        ch->ackFrequency = 0;
        ch->ackCount = 0;
        ch->serial = 0;
    }
    memset(spice.password, 0, sizeof spice.password);
    spice.addr = listenAddr;
    spice.sessionID = 0;
    spice.channelID = 0;
    spice.kb.modifiers = 0;
    spice.mouse.buttonState = 0;
    spice.timeoutMs = 2000;
}

void feedChannel(Feeder* f, SpiceChannel& channel, const uint8_t* data, size_t len)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        perror("socketpair");
        abort();
    }
    channel.socket = sv[0];
    channel.connected = true;
    f->thread = std::thread(feed, sv[1], data, len);
}

void feedNextLink(Feeder* f, const uint8_t* data, size_t len)
{
    uint8_t drop[64];
    while (read(gWake[0], drop, sizeof drop) > 0) {
    }
    f->thread = std::thread([data, len] {
        pollfd p[2] = {{gListen, POLLIN, 0}, {gWake[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN))
            return;
        int fd = accept4(gListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            feed(fd, data, len);
    });
}

void stopLinkServer()
{
    if (write(gWake[1], "x", 1) < 0) {
        perror("wake");
    }
}

void feederJoin(Feeder* f)
{
    if (f->thread.joinable())
        f->thread.join();
}

void checkDescriptors()
{
    static unsigned runs;
    if (++runs % 256)
        return;
    int now = countDescriptors();
    if (now > gBaseDescriptors + 8) {
        fprintf(stderr, "descriptors grew from %d to %d\n", gBaseDescriptors, now);
        __builtin_trap();
    }
}
