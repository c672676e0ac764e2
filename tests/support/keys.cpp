#include "keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

// The key's SubjectPublicKeyInfo; empty when the key could not be made or written.
static std::vector<uint8_t> publicDer(EVP_PKEY* key)
{
    std::vector<uint8_t> out;
    unsigned char* der = nullptr;
    int len = key ? i2d_PUBKEY(key, &der) : 0;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

std::vector<uint8_t> ecKeyDer()
{
    return publicDer(EVP_EC_gen("P-256"));
}

std::vector<uint8_t> rsaKeyDer(int bits)
{
    return publicDer(EVP_RSA_gen((unsigned)bits));
}
