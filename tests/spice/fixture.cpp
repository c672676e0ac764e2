/*
 * Gives the SPICE client tests the far side of a conversation inside the test process. Standard
 * error is diverted to a temporary file and its lines are reduced to level, function and message,
 * so that tests can compare them exactly. A channel can be wired to a socket pair, or linked to a
 * server that plays a handshake from a LinkScript and records the client's bytes in a LinkSeen.
 * One RSA key, made on first use, serves both to build the server's reply and to decrypt the
 * password.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// ---- diagnostic lines ----

StderrCapture::StderrCapture()
{
    // Text still buffered belongs to the old destination, so it is flushed before descriptor 2 is
    // redirected.
    fflush(stderr);
    file = tmpfile();
    saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    // Flushed while descriptor 2 still points at the file, so captured text does not spill into
    // the restored stream.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(file);
}

std::string StderrCapture::text()
{
    fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone. Descriptor 2 shares that offset, so a plain read would
    // move the place where the next line is written.
    for (off_t at = 0; (n = pread(fileno(file), buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, (size_t)n);
    return out;
}

// Parses "[L] name<pad> : line<pad> | message"; false for any other text.
static bool parseDiag(const std::string& one, std::string& out)
{
    if (one.size() < 4 || one[0] != '[' || one[2] != ']' || one[3] != ' ')
        return false;
    // "[E] spice_read  : 120 | timed out" becomes "E spice_read | timed out". The first bar is the
    // separator, so the message may contain further ones.
    size_t nameEnd = one.find(' ', 4);
    size_t colon = one.find(" : ", 4);
    size_t bar = one.find(" | ", 4);
    if (nameEnd == std::string::npos || colon == std::string::npos || bar == std::string::npos || colon > bar)
        return false;
    for (size_t i = colon + 3; i < bar; i++)
        if (one[i] != ' ' && (one[i] < '0' || one[i] > '9'))
            return false;
    out = std::string(1, one[1]) + " " + one.substr(4, nameEnd - 4) + " | " + one.substr(bar + 3);
    return true;
}

std::vector<std::string> diagLines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string parsed;
        if (parseDiag(text.substr(start, end - start), parsed))
            out.push_back(parsed);
        start = end + 1;
    }
    return out;
}

bool hasChain(const std::vector<std::string>& lines, const std::vector<std::string>& want)
{
    if (want.empty())
        return true;
    // Adding to i, rather than subtracting from lines.size(), avoids an unsigned wrap when there
    // are fewer lines than wanted.
    for (size_t i = 0; i + want.size() <= lines.size(); i++) {
        size_t k = 0;
        while (k < want.size() && lines[i + k] == want[k])
            k++;
        if (k == want.size())
            return true;
    }
    return false;
}

// ---- sockets ----

int listenLoopback(uint16_t& port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int acceptWithin(int listenFd, int ms)
{
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool readFull(int fd, void* buf, size_t n, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        // Each poll gets only what is left of the total, so a peer that trickles bytes cannot
        // stretch the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pf{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pf, 1, (int)left.count()) != 1)
            return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool writeFull(int fd, const void* buf, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end
        // the test process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool pending(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int openDescriptors()
{
    // The total also counts ".", ".." and the descriptor that opendir holds, so it is meant for
    // comparing two moments.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

int attachPair(SpiceChannel& channel)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    // The channel takes this end and looks freshly linked, with its serial at 0. The caller has to
    // close the other end.
    channel.socket = sv[0];
    channel.connected = true;
    channel.initDone = false;
    channel.serial = 0;
    channel.ackCount = 0;
    channel.ackFrequency = 0;
    return sv[1];
}

// ---- messages ----

bool readMsg(int fd, Msg& msg, int ms)
{
    SpiceDataHeader h;
    if (!readFull(fd, &h, sizeof h, ms))
        return false;
    msg.serial = h.serial;
    msg.type = h.type;
    msg.size = h.size;
    msg.subList = h.sub_list;
    msg.body.assign(h.size, 0);
    return readFull(fd, msg.body.data(), h.size, ms);
}

// ---- the scripted link server ----

static EVP_PKEY* testKey()
{
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    return key;
}

Bytes testKeyDer()
{
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence OPENSSL_free below. A
    // negative length yields an empty key.
    int len = i2d_PUBKEY(testKey(), &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

bool testKeyDecrypt(const Bytes& in, Bytes& out)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(testKey(), nullptr);
    size_t len = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size()) > 0;
    if (ok) {
        // The first decrypt call only reported an upper bound for the length. The second sets the
        // true length, to which out is then cut.
        out.assign(len, 0);
        ok = EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) > 0;
        out.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

int serveLink(int listenFd, const LinkScript& s, LinkSeen& seen)
{
    int fd = acceptWithin(listenFd, 15000);
    if (fd < 0)
        return -1;
    seen.client.assign(sizeof(SpiceLinkHeader) + sizeof(SpiceLinkMess), 0);
    if (!readFull(fd, seen.client.data(), seen.client.size())) {
        close(fd);
        return -1;
    }
    if (s.silent)
        return fd;

    // The response is a 16-byte header and a 178-byte reply (error 4, key 162, two counts and an
    // offset 12), then the capability words.
    Bytes out;
    put32(out, s.magic);
    put32(out, s.major);
    put32(out, s.minor);
    put32(out, s.size);
    put32(out, s.error);
    Bytes key = s.key.empty() ? testKeyDer() : s.key;
    key.resize(SPICE_TICKET_PUBKEY_BYTES, 0);
    out.insert(out.end(), key.begin(), key.end());
    put32(out, s.commonCaps);
    put32(out, s.channelCaps);
    put32(out, sizeof(SpiceLinkReply));
    // The sum is taken in 64 bits so that it cannot wrap, and the loop stops at 4096 words, so a
    // count such as 0xFFFFFFFF is announced without being sent in full.
    for (uint64_t i = 0; i < (uint64_t)s.commonCaps + s.channelCaps && i < 4096; i++)
        put32(out, 0x0000000Fu);

    size_t len = s.responseBytes < out.size() ? s.responseBytes : out.size();
    size_t first = s.splitAt && s.splitAt < len ? s.splitAt : len;
    bool ok = writeFull(fd, out.data(), first);
    if (ok && first < len) {
        // Let the client's read return with the first piece before the rest arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ok = writeFull(fd, out.data() + first, len - first);
    }
    // A cut response ends here: the close is what gives the client its end of stream.
    if (!ok || len < out.size()) {
        close(fd);
        return -1;
    }

    seen.encrypted.assign(EVP_PKEY_get_size(testKey()), 0);
    if (!readFull(fd, seen.encrypted.data(), seen.encrypted.size())) {
        seen.encrypted.clear();
        close(fd);
        return -1;
    }
    // A failed decryption is only recorded; the scripted result is still sent.
    seen.decrypted = testKeyDecrypt(seen.encrypted, seen.password);

    Bytes result;
    put32(result, s.result);
    if (!writeFull(fd, result.data(), s.resultBytes < 4 ? s.resultBytes : 4) || s.resultBytes < 4) {
        close(fd);
        return -1;
    }
    return fd;
}

void ScriptedServerTest::SetUp()
{
    spice_reset();
    listenFd = listenLoopback(port);
    ASSERT_GE(listenFd, 0);
}

void ScriptedServerTest::TearDown()
{
    spice_reset();
    for (int fd : {mainFd, inputsFd, listenFd})
        if (fd >= 0)
            close(fd);
}
