// The drop-path index and the device's handle on it.
#include "check_index_internal.h"

#include <new>

#include "qxrdevice/QXRVDevice.h"

namespace qxr::detail {

namespace {

// A power of two, because probing masks with size - 1; doubling keeps it one.
constexpr std::size_t kMinimumSlots = 16;
// Slot positions are 32-bit.
constexpr std::size_t kMaximumSlots = std::size_t{1} << (sizeof(std::size_t) > 4 ? 32 : 31);

// The smallest power of two of at least kMinimumSlots that keeps count keys at most half full.
// Throws std::bad_alloc when count is beyond what the slots can number.
std::size_t SlotsFor(std::size_t count) {
    std::size_t slots = kMinimumSlots;
    // Eight keys fit in 16 slots; for nine, 16 / 2 = 8 is too small, so the count doubles to 32.
    while (slots / 2 < count) {
        if (slots >= kMaximumSlots) throw std::bad_alloc();
        slots *= 2;
    }
    return slots;
}

}  // namespace

// Compares no keys, so the key must be absent from slots already; the half-full limit guarantees
// that the probe meets a free slot.
void CheckIndex::Place(std::vector<Slot>& slots, const Slot& entry) noexcept {
    const std::uint32_t mask = static_cast<std::uint32_t>(slots.size() - 1);
    std::uint32_t i = entry.hash & mask;
    while (slots[i].offset != kFree) i = (i + 1) & mask;
    slots[i] = entry;
}

CheckIndex::Slot CheckIndex::Keep(std::string& keys, std::string_view key, std::uint32_t hash,
                                  float value) {
    // Offsets and lengths are 32-bit, and kFree is no offset.
    if (key.size() >= kFree || keys.size() + key.size() >= kFree) throw std::bad_alloc();
    // The offset is the length of keys before the append, so the slot must be made first.
    const Slot slot{hash, static_cast<std::uint32_t>(keys.size()),
                    static_cast<std::uint32_t>(key.size()), value};
    keys.append(key.data(), key.size());
    return slot;
}

void CheckIndex::Forget() noexcept {
    Clear();
    // Must follow Clear, which turns mirroring on.
    mirroring_ = false;
}

bool CheckIndex::Store(std::string_view key, std::uint64_t hash, float value) noexcept {
    // The whole key goes in as head: Find compares the joined bytes, so the split matters only to
    // the hash.
    if (const float* stored = Find(key, {}, hash)) {
        *const_cast<float*>(stored) = value;
        return true;
    }
    try {
        // With no slots yet, the first key makes 16; the ninth grows them to 32. Entries move by
        // their stored hash, and their offsets stay valid because keys_ is untouched.
        if (count_ + 1 > slots_.size() / 2) {
            std::vector<Slot> grown(SlotsFor(count_ + 1));
            for (const Slot& slot : slots_)
                if (slot.offset != kFree) Place(grown, slot);
            slots_.swap(grown);
        }
        Place(slots_, Keep(keys_, key, static_cast<std::uint32_t>(hash), value));
        ++count_;
        return true;
    } catch (...) {
        Forget();
        return false;
    }
}

bool CheckIndex::Rebuild(const Authority& authority) noexcept {
    try {
        std::vector<Slot> slots(SlotsFor(authority.size()));
        std::size_t text = 0;
        for (const auto& entry : authority) text += entry.first.size();
        if (text >= kFree) throw std::bad_alloc();
        std::string keys;
        keys.reserve(text);
        for (const auto& [key, value] : authority)
            Place(slots, Keep(keys, key, static_cast<std::uint32_t>(HashCheckKey(key)), value));
        // Both tables were built aside, and nothing from here on can throw, so slots and texts
        // change together.
        slots_.swap(slots);
        keys_.swap(keys);
        count_ = authority.size();
        mirroring_ = true;
        return true;
    } catch (...) {
        Forget();
        return false;
    }
}

void CheckIndex::Clear() noexcept {
    // A default Slot is free, so the table keeps its size.
    for (Slot& slot : slots_) slot = Slot{};
    keys_.clear();
    count_ = 0;
    mirroring_ = true;
}

}  // namespace qxr::detail

void QXRVDevice::CheckIndexHandle::Deleter::operator()(qxr::detail::CheckIndex* index) const
    noexcept {
    delete index;
}

qxr::detail::CheckIndex* QXRVDevice::CheckIndexHandle::Get() noexcept {
    // Null when memory runs out; the next call tries again.
    if (!index) index.reset(new (std::nothrow) qxr::detail::CheckIndex);
    return index.get();
}

void QXRVDevice::CheckIndexHandle::Clear() noexcept {
    if (index) index->Clear();
}
