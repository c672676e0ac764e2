// Input latency: from an input event handed to the event loop's handler to its bytes arriving at a
// local server over loopback TCP, over 10,000 events; and the heap allocations made per event.
#include "alloc_count.h"
#include "benchrow.h"
#include "input.h"
#include "spice/spice.h"
#include "state.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double nowSec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool readFull(int fd, void* buf, size_t n)
{
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int events = argc > 1 ? std::max(1000, atoi(argv[1])) : 10000;

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(lfd, (sockaddr*)&a, sizeof a) != 0 || listen(lfd, 1) != 0 || getsockname(lfd, (sockaddr*)&a, &alen) != 0)
        return 1;
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(cfd, (sockaddr*)&a, sizeof a) != 0)
        return 1;
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sfd = accept(lfd, nullptr, nullptr);

    // The client's inputs channel is this connection, as after a link.
    resetState();
    spice.scInputs.socket = cfd;
    spice.scInputs.connected = true;

    std::vector<double> arrived(events);
    std::atomic<int> received{0};
    std::thread server([&] {
        for (int i = 0; i < events; ++i) {
            uint8_t msg[18 + 4];  // data header and a key body
            if (!readFull(sfd, msg, sizeof msg))
                return;
            arrived[i] = nowSec();
            received.store(i + 1, std::memory_order_release);
        }
    });

    InputState in;
    inputInit(&in);
    std::vector<double> sent(events);
    uint64_t allocBefore = allocationsOnThisThread();
    for (int i = 0; i < events; ++i) {
        SDL_Event ev{};
        ev.type = i % 2 ? SDL_KEYUP : SDL_KEYDOWN;
        ev.key.keysym.scancode = SDL_SCANCODE_A;
        sent[i] = nowSec();
        inputHandle(&in, ev);
        // One event at a time: the next is handled once this one has arrived, as a typist's would.
        while (received.load(std::memory_order_acquire) <= i)
            std::this_thread::yield();
    }
    uint64_t allocs = allocationsOnThisThread() - allocBefore;
    server.join();

    std::vector<double> lat(events);
    for (int i = 0; i < events; ++i)
        lat[i] = (arrived[i] - sent[i]) * 1e3;
    std::sort(lat.begin(), lat.end());
    double median = lat[events / 2], p99 = lat[(size_t)(events * 0.99)];
    std::string n = std::to_string(events) + " key events, loopback TCP, " + std::to_string(benchCores()) + " cores";
    benchRow("input", "event handled to bytes at the server, 99th percentile ms (" + n + ")", p99, 2.0, "ms",
             "<= 2 ms", false, 1.0);
    benchFigure("input", "event handled to bytes at the server, median", median, "ms", "reported");
    benchTarget("steady state", "heap allocations per input event (handler and send)", (double)allocs / events,
                "allocs", "0", allocs == 0);
    close(cfd);
    close(sfd);
    close(lfd);
    return 0;
}
