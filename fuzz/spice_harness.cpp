#include "spice_harness.h"

#include <cstring>

namespace {

// One direction of a channel's connection: the server's bytes, read from the front.
struct Stream {
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t pos = 0;
};

// By channel: 0 the main channel, 1 the inputs channel. `pending` is what the next link connects to.
Stream gStreams[2];
Stream gPending[2];
bool gHasPending[2];

int indexOf(const SpiceChannel& channel)
{
    return channel.channelType == SPICE_CHANNEL_MAIN ? 0 : 1;
}

// Descriptor numbers only order the channels within a step; nothing is opened under them.
constexpr int FAKE_SOCKET = 1000;

bool memOpen(SpiceChannel& channel)
{
    int i = indexOf(channel);
    if (!gHasPending[i] || spice_stop_requested())
        return false;
    gHasPending[i] = false;
    gStreams[i] = gPending[i];
    channel.socket = FAKE_SOCKET + i;
    return true;
}

// Every channel is readable: it has bytes, or it is at its end, which a read reports.
int memWait(SpiceChannel* const* channels, bool* ready, int count, int)
{
    (void)channels;
    for (int i = 0; i < count; i++)
        ready[i] = true;
    return count;
}

ssize_t memRead(SpiceChannel& channel, void* buffer, size_t size, int)
{
    Stream& s = gStreams[indexOf(channel)];
    size_t n = std::min(size, s.len - s.pos);
    if (n == 0)
        return 0;
    memcpy(buffer, s.data + s.pos, n);
    s.pos += n;
    return (ssize_t)n;
}

ssize_t memSend(SpiceChannel&, const void*, size_t size, int)
{
    return (ssize_t)size;
}

// A cut stream ends for the reader too.
void memCut(SpiceChannel& channel)
{
    Stream& s = gStreams[indexOf(channel)];
    s.pos = s.len;
}

void memClose(SpiceChannel& channel)
{
    gStreams[indexOf(channel)] = Stream{};
}

const SpiceIo memoryIo = {memOpen, memWait, memRead, memSend, memCut, memClose};

}  // namespace

void harnessInit()
{
    spice_io = &memoryIo;
    harnessResetSpice();
}

void harnessResetSpice()
{
    spice_reset();
    for (int i = 0; i < 2; i++) {
        gStreams[i] = Stream{};
        gPending[i] = Stream{};
        gHasPending[i] = false;
    }
    spice.timeoutMs = 2000;
}

void feedChannel(SpiceChannel& channel, const uint8_t* data, size_t len)
{
    int i = indexOf(channel);
    gStreams[i] = Stream{data, len, 0};
    channel.socket = FAKE_SOCKET + i;
    channel.connected = true;
}

void feedNextLink(uint8_t channelType, const uint8_t* data, size_t len)
{
    int i = channelType == SPICE_CHANNEL_MAIN ? 0 : 1;
    gPending[i] = Stream{data, len, 0};
    gHasPending[i] = true;
}
