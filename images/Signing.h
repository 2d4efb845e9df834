#pragma once
// The cryptography of signed firmware packages, all of it from libsodium: SHA-256 file digests,
// Ed25519 key pairs and detached signatures, constant-time digest comparison, Base64.
// No Qt: the Windows build and the fuzz targets use it as it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace signing {

using Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The secret half of a key pair (libsodium's 64 bytes: seed, then public key); wiped when it goes.
class SecretKey {
public:
    SecretKey();
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    static constexpr size_t size = 64;
    PublicKey publicKey() const;
    // Whether its public half is the one its seed gives.
    bool consistent() const;

private:
    std::array<uint8_t, size> bytes_;
};

// libsodium is initialised once per process, by the first call of any function here; false only
// when the system offers no randomness (and no key can be made).
bool ready();

Digest sha256(const void* bytes, size_t size);
// Constant time, so that a forged file learns nothing from how long a comparison took.
bool sameDigest(const Digest& a, const Digest& b);

void makeKeyPair(PublicKey& publicKey, SecretKey& secretKey);
Signature sign(std::string_view message, const SecretKey& key);
bool verify(std::string_view message, const Signature& signature, const PublicKey& key);

// Lower-case hexadecimal and padded Base64 (RFC 4648), strict: anything else decodes to nothing.
std::string hex(const uint8_t* bytes, size_t size);
bool fromHex(std::string_view text, uint8_t* bytes, size_t size);
std::string base64(const uint8_t* bytes, size_t size);
bool fromBase64(std::string_view text, uint8_t* bytes, size_t size);

}  // namespace signing
