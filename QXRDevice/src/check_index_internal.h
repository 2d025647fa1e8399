#pragma once
// A hash index over last_check_values_, so that a reading which did not change is dropped
// without walking the map's string comparisons and without touching the heap. The map stays
// the authority: the index only answers "stored, with this value" on the drop path, and
// every store goes to both.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qxr::detail {

/// 64-bit hash of a text. Texts of 8 to 16 bytes take two independent multiplies and a
/// finaliser; longer ones fold their middle words in first; shorter ones are read a byte at a
/// time. Not stable across platforms (byte order); nothing stores it.
inline std::uint64_t HashText(std::string_view text) noexcept {
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xBF58476D1CE4E5B9ull,
                            k3 = 0x94D049BB133111EBull;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t first = 0, last = 0;
    std::uint64_t h = static_cast<std::uint64_t>(n) * k3;
    if (n >= 8) {
        std::memcpy(&first, p, 8);
        std::memcpy(&last, p + n - 8, 8);  // overlaps first when n < 16
        for (std::size_t i = 8; i + 8 < n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            h = (h ^ word) * k2;
            h ^= h >> 29;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i)
            first |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    const std::uint64_t a = (first ^ k3) * k1;
    const std::uint64_t b = (last ^ k1) * k2;
    h ^= a ^ ((b << 32) | (b >> 32));
    h ^= h >> 32;
    h *= k3;
    h ^= h >> 29;
    return h;
}

/// Hash of the check key head + tail, where tail is the key from its last "_" on (empty when
/// the key has none). The two halves are hashed apart, so that a caller can hash an
/// identifier where it lies and only the short "_index" it just wrote: reading back a key
/// just assembled from pieces stalls on the stores that wrote it. Any other split gives some
/// other hash (a lookup then misses, which is safe).
inline std::uint64_t HashCheckKey(std::string_view head, std::string_view tail) noexcept {
    const std::uint64_t t = HashText(tail);
    return HashText(head) ^ ((t << 23) | (t >> 41));
}

/// Hash of a whole check key, split at its last "_".
inline std::uint64_t HashCheckKey(std::string_view key) noexcept {
    const std::size_t split = key.rfind('_');
    if (split == std::string_view::npos) return HashCheckKey(key, {});
    return HashCheckKey(key.substr(0, split), key.substr(split));
}

// Byte equality of two texts of length n, a word at a time, without a library call.
inline bool SameBytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t x, y;
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

/// Open-addressing table (linear probing, at most half full) from key text to the float last
/// stored under it. A slot holds the low 32 bits of the key's hash, where the key's text is
/// (texts are kept once, back to back, in one string) and the value, so that a hit reads one
/// slot and one text. No operation throws: when memory runs out (or the keys pass 4 GiB) the
/// index empties itself and stops mirroring, and the caller's map carries on alone until a
/// Rebuild succeeds.
class CheckIndex {
public:
    using Authority = std::map<std::string, float, std::less<>>;

    /// The value stored under the key head + tail (hash = HashCheckKey(head, tail)), or null.
    /// The pointer is valid until the next Store, Rebuild or Clear.
    const float* Find(std::string_view head, std::string_view tail,
                      std::uint64_t hash) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::uint32_t tag = static_cast<std::uint32_t>(hash);
        const std::uint32_t mask = static_cast<std::uint32_t>(slots_.size() - 1);
        const std::size_t length = head.size() + tail.size();
        for (std::uint32_t i = tag & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.offset == kFree) return nullptr;
            if (slot.hash != tag || slot.length != length) continue;
            const char* stored = keys_.data() + slot.offset;
            if (SameBytes(stored, head.data(), head.size()) &&
                SameBytes(stored + head.size(), tail.data(), tail.size()))
                return &slot.value;
        }
    }

    /// Stores value under key (hash = HashCheckKey(key)), adding the key when it is new.
    /// False when memory ran out: the index is then empty and mirrors nothing.
    bool Store(std::string_view key, std::uint64_t hash, float value) noexcept;

    /// Makes the index hold exactly what authority holds. False when memory ran out (the
    /// index is then empty and mirrors nothing).
    bool Rebuild(const Authority& authority) noexcept;

    /// Forgets every key and mirrors an empty map again; keeps its memory for the keys to
    /// come.
    void Clear() noexcept;

    /// True when the index holds as many keys as a map of authority_size entries, which is
    /// how a map emptied, filled or pruned behind the index's back is noticed.
    bool Mirrors(std::size_t authority_size) const noexcept {
        return mirroring_ && count_ == authority_size;
    }

    std::size_t Size() const noexcept { return count_; }

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t offset = kFree;  ///< start of the key in keys_; kFree marks a free slot
        std::uint32_t length = 0;
        float value = 0.0f;
    };

    // Puts entry into slots, which has a free slot for it.
    static void Place(std::vector<Slot>& slots, const Slot& entry) noexcept;
    // Appends key to keys and makes its slot; throws std::bad_alloc past the 32-bit limits.
    static Slot Keep(std::string& keys, std::string_view key, std::uint32_t hash, float value);
    void Forget() noexcept;

    std::vector<Slot> slots_;  ///< size 0 or a power of two, at most 2^32
    std::string keys_;
    std::size_t count_ = 0;
    bool mirroring_ = true;
};

}  // namespace qxr::detail
