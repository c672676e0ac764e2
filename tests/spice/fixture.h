// Test support for the SPICE client: the diagnostic lines it prints, a scripted link server on a
// loopback port, framed messages on raw sockets, and channels wired to socket pairs.
#pragma once

#include "spice/spice.h"
#include "spice_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- diagnostic lines ----

// Sends standard error to a file while it lives; text() returns what was written so far.
struct StderrCapture {
    StderrCapture();
    ~StderrCapture();
    std::string text();
    int saved;
    FILE* file;
};

// Each line as "L function | message": level, reporting function and message, line number dropped.
std::vector<std::string> diagLines(const std::string& text);
// True when `lines` contains `want` as a contiguous run, in order.
bool hasChain(const std::vector<std::string>& lines, const std::vector<std::string>& want);

// ---- sockets ----

// A loopback listener on a free port (chosen by the kernel), backlog `backlog`.
int listenLoopback(uint16_t& port, int backlog = 4);
// Accepts one connection within `ms`; -1 on time-out.
int acceptWithin(int listenFd, int ms);
// Reads exactly `n` bytes within `ms` in all; false on time-out, end of stream or error.
bool readFull(int fd, void* buf, size_t n, int ms = 10000);
bool writeFull(int fd, const void* buf, size_t n);
// True when the peer's bytes (or its end) are waiting on `fd` right now.
bool pending(int fd);
// Open descriptors of this process.
int openDescriptors();

// Wires `channel` to one end of a socket pair as a linked channel and returns the other end.
int attachPair(SpiceChannel& channel);

// ---- messages ----

struct Msg {
    uint64_t serial;
    uint16_t type;
    uint32_t size;
    uint32_t subList;
    Bytes body;
};

// Reads one framed message; false when none arrives within `ms`.
bool readMsg(int fd, Msg& msg, int ms = 10000);

// ---- the scripted link server ----

// The test's own RSA key (1024 bits, made once) as a 162-byte DER SubjectPublicKeyInfo.
Bytes testKeyDer();
// Decrypts an RSA-OAEP block made under the test key; false when it does not decrypt.
bool testKeyDecrypt(const Bytes& in, Bytes& out);

// What the server sends during one link. The response (header, reply, capability words) is built from
// the fields, then cut or split as asked.
struct LinkScript {
    uint32_t magic = SPICE_MAGIC;
    uint32_t major = SPICE_VERSION_MAJOR;
    uint32_t minor = SPICE_VERSION_MINOR;
    uint32_t size = sizeof(SpiceLinkReply);
    uint32_t error = SPICE_LINK_ERR_OK;
    Bytes key = {};  // the pub_key field, padded or cut to 162 bytes; empty: the test key
    uint32_t commonCaps = 0;
    uint32_t channelCaps = 0;
    size_t responseBytes = SIZE_MAX;  // send this much of the response, then close; SIZE_MAX: all
    size_t splitAt = 0;               // when not 0, pause after this many response bytes
    bool silent = false;              // send nothing, keep the connection open
    uint32_t result = SPICE_LINK_ERR_OK;
    size_t resultBytes = 4;           // fewer: send part of the result, then close
};

// What the server saw.
struct LinkSeen {
    Bytes client;     // the client's link header and message
    Bytes encrypted;  // the encrypted password as received
    Bytes password;   // decrypted, the terminating NUL included
    bool decrypted = false;
};

// Accepts one link on `listenFd` and plays `script`. Returns the connection, still open, when the
// whole script was played (the caller closes it); -1 otherwise (closed here).
int serveLink(int listenFd, const LinkScript& script, LinkSeen& seen);

// A test against a scripted server on a loopback port: the session record reset before and after,
// the listener open, and the server's ends of the two channels closed at the end.
struct ScriptedServerTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override;

    int listenFd = -1, mainFd = -1, inputsFd = -1;
    uint16_t port = 0;
};
