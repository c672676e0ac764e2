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

// Encrypts the password and its NUL under the server's key (a DER SubjectPublicKeyInfo) with
// RSA-OAEP (SHA-1, MGF1-SHA-1) into `out`; `outLen` gets the modulus size. Every OpenSSL object made
// here is released before it returns, on every path. Reports as the link, whose step this is.
static bool spice_encrypt_password(const uint8_t* der, int derLen, uint8_t* out, size_t cap, size_t& outLen)
{
    static const char* const self = "spice_connect_channel";

    BIO* bioKey = BIO_new(BIO_s_mem());
    if (!bioKey) {
        DIAG_AS(self, 'E', "failed to allocate bioKey");
        return false;
    }

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    const size_t plainLen = strlen(spice.password) + 1;  // the NUL is encrypted too
    bool ok = false;

    if (BIO_write(bioKey, der, derLen) != derLen)
        DIAG_AS(self, 'E', "failed to load the server key into bioKey");
    else if (!(key = d2i_PUBKEY_bio(bioKey, nullptr)))
        DIAG_AS(self, 'E', "server key does not decode as a public key");
    else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        DIAG_AS(self, 'E', "server key is not an RSA key");
    else if (EVP_PKEY_get_size(key) <= 0 || (size_t)EVP_PKEY_get_size(key) > cap)
        DIAG_AS(self, 'E', "server key of %d bytes is beyond the %zu this client sends", EVP_PKEY_get_size(key), cap);
    else if (!(ctx = EVP_PKEY_CTX_new(key, nullptr)) || EVP_PKEY_encrypt_init(ctx) <= 0 ||
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
             (outLen = cap, EVP_PKEY_encrypt(ctx, out, &outLen,
                                             reinterpret_cast<const uint8_t*>(spice.password), plainLen) <= 0))
        DIAG_AS(self, 'E', "rsa public encrypt failed");
    else
        ok = true;

    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bioKey);
    ERR_clear_error();  // what a bad key left on this thread's error queue is reported above
    return ok;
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

    auto fail = [&channel] {
        spice_disconnect_channel(channel);
        return false;
    };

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

    // A failed send shows when the answer is read.
    spice_write(channel, &header, sizeof header);
    spice_write(channel, &mess, sizeof mess);

    SpiceLinkHeader server{};
    if (!spice_read(channel, &server, sizeof server)) {
        DIAG('E', "failed to read SpiceLinkHeader");
        return fail();
    }
    if (server.magic != SPICE_MAGIC || server.major_version != SPICE_VERSION_MAJOR) {
        DIAG('E', "invalid or unsupported protocol version");
        return fail();
    }
    if (server.size < sizeof(SpiceLinkReply)) {
        DIAG('E', "reported data size too small");
        return fail();
    }

    SpiceLinkReply reply{};
    if (!spice_read(channel, &reply, sizeof reply)) {
        DIAG('E', "failed to read SpiceLinkReply");
        return fail();
    }
    if (reply.error != SPICE_LINK_ERR_OK) {
        DIAG('E', "server replied with error %u", reply.error);
        return fail();
    }

    // The capability words follow the reply; their contents are not used.
    if (reply.num_common_caps > SPICE_MAX_CAPS_WORDS || reply.num_channel_caps > SPICE_MAX_CAPS_WORDS) {
        DIAG('E', "server lists %u common and %u channel capability words, more than %u each",
             reply.num_common_caps, reply.num_channel_caps, SPICE_MAX_CAPS_WORDS);
        return fail();
    }
    // Read in one call, under one deadline however slowly they come. Stop here when they do not all
    // come: the link result would be taken from their middle.
    uint8_t caps[4 * 2 * SPICE_MAX_CAPS_WORDS];
    if (!spice_read(channel, caps, 4 * ((size_t)reply.num_common_caps + reply.num_channel_caps))) {
        DIAG('E', "failed to read capability words");
        return fail();
    }

    uint8_t encrypted[512];
    size_t encryptedLen = 0;
    if (!spice_encrypt_password(reply.pub_key, sizeof reply.pub_key, encrypted, sizeof encrypted, encryptedLen))
        return fail();

    if (spice_write(channel, encrypted, (ssize_t)encryptedLen) != (ssize_t)encryptedLen) {
        DIAG('E', "failed to write encrypted data");
        return fail();
    }

    uint32_t result = 0;
    if (!spice_read(channel, &result, sizeof result)) {
        DIAG('E', "failed to read SpiceLinkResult");
        return fail();
    }
    if (result != SPICE_LINK_ERR_OK) {
        DIAG('E', "connect code error %u", result);
        return fail();
    }
    return true;
}
