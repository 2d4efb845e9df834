/*
 * Wraps libsodium's Ed25519, SHA-256 and text encodings. Hashing, key making, signing and
 * verifying call ready() first, so the library is initialised on first use. The decoders accept
 * only input of the exact length and in the one spelling that the encoders produce.
 */
#include "images/Signing.h"

#include <sodium.h>

namespace signing {

SecretKey::SecretKey() { bytes_.fill(0); }

// sodium_memzero is not optimised away, as a plain fill just before destruction could be.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

PublicKey SecretKey::publicKey() const
{
    PublicKey key;
    crypto_sign_ed25519_sk_to_pk(key.data(), bytes_.data());
    return key;
}

// The first 32 bytes are the seed, the last 32 the public key. The pair is derived again from the
// seed and the public halves are compared. The seed copy is wiped here, `again` by its destructor.
bool SecretKey::consistent() const
{
    std::array<uint8_t, crypto_sign_ed25519_SEEDBYTES> seed;
    crypto_sign_ed25519_sk_to_seed(seed.data(), bytes_.data());
    PublicKey derived;
    SecretKey again;
    crypto_sign_ed25519_seed_keypair(derived.data(), again.data(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    return sodium_memcmp(derived.data(), bytes_.data() + seed.size(), derived.size()) == 0;
}

bool ready()
{
    // sodium_init returns 0 at first, 1 when already done and -1 on failure. The static runs it
    // once, even when threads race.
    static const bool initialised = sodium_init() >= 0;
    return initialised;
}

Digest sha256(const void* bytes, size_t size)
{
    ready();
    static_assert(crypto_hash_sha256_BYTES == std::tuple_size<Digest>::value);
    Digest digest;
    crypto_hash_sha256(digest.data(), static_cast<const unsigned char*>(bytes), size);
    return digest;
}

bool sameDigest(const Digest& a, const Digest& b)
{
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void makeKeyPair(PublicKey& publicKey, SecretKey& secretKey)
{
    ready();
    static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == std::tuple_size<PublicKey>::value);
    static_assert(crypto_sign_ed25519_SECRETKEYBYTES == SecretKey::size);
    crypto_sign_ed25519_keypair(publicKey.data(), secretKey.data());
}

Signature sign(std::string_view message, const SecretKey& key)
{
    ready();
    static_assert(crypto_sign_ed25519_BYTES == std::tuple_size<Signature>::value);
    Signature signature;
    // The length pointer may be null because an Ed25519 signature has a fixed size.
    crypto_sign_ed25519_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), key.data());
    return signature;
}

bool verify(std::string_view message, const Signature& signature, const PublicKey& key)
{
    ready();
    return crypto_sign_ed25519_verify_detached(signature.data(),
                                               reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key.data()) == 0;
}

std::string hex(const uint8_t* bytes, size_t size)
{
    // sodium_bin2hex adds a terminating null, which pop_back drops: 32 bytes need 65 characters
    // here and give 64.
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

bool fromHex(std::string_view text, uint8_t* bytes, size_t size)
{
    // Lower case only, so that one digest has exactly one spelling.
    if (text.size() != size * 2)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    // Without an end pointer, sodium_hex2bin itself fails if it stops before the last character.
    size_t decoded = 0;
    return sodium_hex2bin(bytes, size, text.data(), text.size(), nullptr, &decoded, nullptr) == 0 && decoded == size;
}

std::string base64(const uint8_t* bytes, size_t size)
{
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

bool fromBase64(std::string_view text, uint8_t* bytes, size_t size)
{
    // The macro counts a terminating null, hence the - 1: 32 bytes take 44 characters and 64 take
    // 88, padding included.
    if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1)
        return false;
    size_t decoded = 0;
    const char* end = nullptr;
    // The decoder takes some bytes outside the alphabet for letters; only the one spelling that
    // encoding gives back is accepted.
    return sodium_base642bin(bytes, size, text.data(), text.size(), nullptr, &decoded, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size && end == text.data() + text.size() && base64(bytes, size) == text;
}

}  // namespace signing
