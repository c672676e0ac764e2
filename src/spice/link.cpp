// Linking one channel: TCP connect, link header and message, the server's reply and key, the
// password encrypted with RSA-OAEP, the link result.
#include "spice/spice.h"

#include "diag.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

static_assert(sizeof(SpiceLinkHeader) == 16);
static_assert(sizeof(SpiceLinkMess) == 18);
static_assert(sizeof(SpiceLinkReply) == 178);
static_assert(SPICE_TICKET_PUBKEY_BYTES == 162);

// More capability words than any server lists; a count above this is not a SPICE server talking.
static constexpr uint32_t SPICE_MAX_CAPS_WORDS = 1024;

// The link's steps below report as the link itself, whose lines they are.
static const char* const kLink = "spice_connect_channel";

// Encrypts the password and its NUL under the server's key (a DER SubjectPublicKeyInfo) with
// RSA-OAEP (SHA-1, MGF1-SHA-1) into `out`; `outLen` gets the modulus size. Every OpenSSL object made
// here is released before it returns, on every path. Reports as the link, whose step this is.
static bool spice_encrypt_password(const uint8_t* der, int derLen, uint8_t* out, size_t cap, size_t& outLen)
{
    BIO* bioKey = BIO_new(BIO_s_mem());
    if (!bioKey) {
        DIAG_AS(kLink, 'E', "failed to allocate bioKey");
        return false;
    }

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    const size_t plainLen = strlen(spice.password) + 1;  // the NUL is encrypted too
    bool ok = false;

    if (BIO_write(bioKey, der, derLen) != derLen)
        DIAG_AS(kLink, 'E', "failed to load the server key into bioKey");
    else if (!(key = d2i_PUBKEY_bio(bioKey, nullptr)))
        DIAG_AS(kLink, 'E', "server key does not decode as a public key");
    else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        DIAG_AS(kLink, 'E', "server key is not an RSA key");
    else if (EVP_PKEY_get_size(key) <= 0 || (size_t)EVP_PKEY_get_size(key) > cap)
        DIAG_AS(kLink, 'E', "server key of %d bytes is beyond the %zu this client sends", EVP_PKEY_get_size(key), cap);
    else if (!(ctx = EVP_PKEY_CTX_new(key, nullptr)) || EVP_PKEY_encrypt_init(ctx) <= 0 ||
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
             (outLen = cap, EVP_PKEY_encrypt(ctx, out, &outLen,
                                             reinterpret_cast<const uint8_t*>(spice.password), plainLen) <= 0))
        DIAG_AS(kLink, 'E', "rsa public encrypt failed");
    else
        ok = true;

    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bioKey);
    ERR_clear_error();  // what a bad key left on this thread's error queue is reported above
    return ok;
}

// The link header and message: this client's session and channel, no capabilities. A failed send
// shows when the answer is read.
static void spice_link_send_mess(SpiceChannel& channel)
{
    SpiceLinkHeader header{};
    header.magic = SPICE_MAGIC;
    header.major_version = SPICE_VERSION_MAJOR;
    header.minor_version = SPICE_VERSION_MINOR;
    header.size = sizeof(SpiceLinkMess);

    SpiceLinkMess mess{};
    mess.connection_id = spice.sessionID;
    mess.channel_type = channel.channelType;
    mess.channel_id = (uint8_t)spice.channelID;
    mess.num_common_caps = 0;
    mess.num_channel_caps = 0;
    mess.caps_offset = sizeof(SpiceLinkMess);

    spice_write(channel, &header, sizeof header);
    spice_write(channel, &mess, sizeof mess);
}

// The server's link header, its reply (the key and error) and the capability words behind it.
static bool spice_link_read_reply(SpiceChannel& channel, SpiceLinkReply& reply)
{
    SpiceLinkHeader server{};
    if (!spice_read(channel, &server, sizeof server)) {
        DIAG_AS(kLink, 'E', "failed to read SpiceLinkHeader");
        return false;
    }
    if (server.magic != SPICE_MAGIC || server.major_version != SPICE_VERSION_MAJOR) {
        DIAG_AS(kLink, 'E', "invalid or unsupported protocol version");
        return false;
    }
    if (server.size < sizeof(SpiceLinkReply)) {
        DIAG_AS(kLink, 'E', "reported data size too small");
        return false;
    }

    if (!spice_read(channel, &reply, sizeof reply)) {
        DIAG_AS(kLink, 'E', "failed to read SpiceLinkReply");
        return false;
    }
    if (reply.error != SPICE_LINK_ERR_OK) {
        DIAG_AS(kLink, 'E', "server replied with error %u", reply.error);
        return false;
    }

    // The capability words follow the reply; their contents are not used.
    if (reply.num_common_caps > SPICE_MAX_CAPS_WORDS || reply.num_channel_caps > SPICE_MAX_CAPS_WORDS) {
        DIAG_AS(kLink, 'E', "server lists %u common and %u channel capability words, more than %u each",
                reply.num_common_caps, reply.num_channel_caps, SPICE_MAX_CAPS_WORDS);
        return false;
    }
    // Read in one call, under one deadline however slowly they come. Stop here when they do not all
    // come: the link result would be taken from their middle.
    uint8_t caps[4 * 2 * SPICE_MAX_CAPS_WORDS];
    if (!spice_read(channel, caps, 4 * ((size_t)reply.num_common_caps + reply.num_channel_caps))) {
        DIAG_AS(kLink, 'E', "failed to read capability words");
        return false;
    }
    return true;
}

// The password encrypted under the reply's key, then the server's link result.
static bool spice_link_authenticate(SpiceChannel& channel, const SpiceLinkReply& reply)
{
    uint8_t encrypted[512];
    size_t encryptedLen = 0;
    if (!spice_encrypt_password(reply.pub_key, sizeof reply.pub_key, encrypted, sizeof encrypted, encryptedLen))
        return false;

    if (spice_write(channel, encrypted, (ssize_t)encryptedLen) != (ssize_t)encryptedLen) {
        DIAG_AS(kLink, 'E', "failed to write encrypted data");
        return false;
    }

    uint32_t result = 0;
    if (!spice_read(channel, &result, sizeof result)) {
        DIAG_AS(kLink, 'E', "failed to read SpiceLinkResult");
        return false;
    }
    if (result != SPICE_LINK_ERR_OK) {
        DIAG_AS(kLink, 'E', "connect code error %u", result);
        return false;
    }
    return true;
}

// Main thread, before the protocol and input threads exist, so nothing else touches the channel.
bool spice_connect_channel(SpiceChannel& channel)
{
    channel.initDone = false;
    channel.ackFrequency = 0;
    channel.ackCount = 0;
    channel.serial = 0;

    // The stream's own wait bounds the connect by spice.timeoutMs and ends it on a stop.
    if (!spice_io->open(channel)) {
        DIAG('E', "socket connect failure");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(channel.writeLock);
        channel.connected = true;
    }

    spice_link_send_mess(channel);
    SpiceLinkReply reply{};
    if (!spice_link_read_reply(channel, reply) || !spice_link_authenticate(channel, reply)) {
        spice_disconnect_channel(channel);
        return false;
    }
    return true;
}
