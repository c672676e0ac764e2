// Public keys a scripted SPICE server offers in place of its RSA key, as DER SubjectPublicKeyInfo.
#pragma once

#include <cstdint>
#include <vector>

// A key that is not RSA: an EC key on P-256.
std::vector<uint8_t> ecKeyDer();
// An RSA key of `bits` bits, freshly made.
std::vector<uint8_t> rsaKeyDer(int bits);
