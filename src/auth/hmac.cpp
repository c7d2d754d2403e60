// HMAC (RFC 2104) over MD5, the keyed hash of NTLMv2.
#include "auth/block.h"
#include "auth/hash.h"
#include "auth/wipe.h"

namespace {

constexpr uint8_t inner_pad = 0x36;
constexpr uint8_t outer_pad = 0x5c;

}  // namespace

Digest16 hmac_md5(std::string_view key, std::string_view data)
{
    Digest16 hashed_key{};
    if (key.size() > hash_block_size) {
        hashed_key = md5(key);
        key = bytes_of(hashed_key);
    }
    // The padded keys are the key itself, as good as the password for
    // NTLMv2: their buffers are sized once, so that no growing leaves a
    // copy behind, and wiped after.
    std::string inner;
    std::string outer;
    inner.reserve(hash_block_size + data.size());
    outer.reserve(hash_block_size + hashed_key.size());
    for (std::size_t i = 0; i < hash_block_size; ++i) {
        const uint8_t k = i < key.size() ? static_cast<uint8_t>(key[i]) : 0;
        inner += static_cast<char>(k ^ inner_pad);
        outer += static_cast<char>(k ^ outer_pad);
    }
    inner.append(data);
    const Digest16 inner_digest = md5(inner);
    outer.append(bytes_of(inner_digest));
    const Digest16 result = md5(outer);
    wipe(inner);
    wipe(outer);
    wipe(hashed_key.data(), hashed_key.size());
    return result;
}
