// Fixed-size byte arrays for keys, shared secrets, nonces, cookies and hashes.
//
// ByteArray<N> is exactly N bytes, copied byte for byte and not wiped.
// SecArray<N> is the same for secret material: it is zeroed when constructed
// and overwritten with zeros when destroyed, through an out-of-line call that
// the optimiser cannot drop.
//
// Equality is constant-time over all N bytes (it guards key and password-hash
// comparisons). Ordering is a plain byte-wise memcmp, not constant-time, and
// exists only so that arrays can key ordered sets and maps. Indexing checks
// its bounds and stops the process on a bad index: that is a program error,
// not an input error.
//
// Thread safety: plain values; one object is not to be written by one thread
// while another uses it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kz {
namespace byte_array_detail {

// Whether the n bytes are equal, in time independent of where they differ.
bool checkEqual(const uint8_t* a, const uint8_t* b, size_t n);
// Sets n bytes to zero even when the memory is released right afterwards.
void zeroMem(uint8_t* p, size_t n);
// Fatal assertion "index < size" unless index < size.
void checkBounds(size_t index, size_t size);

inline std::strong_ordering compareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    const int r = n == 0 ? 0 : std::memcmp(a, b, n);
    return r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

} // namespace byte_array_detail

template <size_t N>
class ByteArray {
public:
    static constexpr size_t kSize = N;

    ByteArray() = default;

    uint8_t* data() { return mBytes; }
    const uint8_t* data() const { return mBytes; }
    static constexpr size_t size() { return N; }

    uint8_t& operator[](size_t index) {
        byte_array_detail::checkBounds(index, N);
        return mBytes[index];
    }
    const uint8_t& operator[](size_t index) const {
        byte_array_detail::checkBounds(index, N);
        return mBytes[index];
    }

    friend bool operator==(const ByteArray& a, const ByteArray& b) {
        return byte_array_detail::checkEqual(a.mBytes, b.mBytes, N);
    }
    friend std::strong_ordering operator<=>(const ByteArray& a, const ByteArray& b) {
        return byte_array_detail::compareBytes(a.mBytes, b.mBytes, N);
    }

private:
    // Zero-initialised so that a default-constructed array holds no stale
    // stack bytes; there is no wipe on destruction.
    uint8_t mBytes[N] = {};
};

template <size_t N>
class SecArray {
public:
    static constexpr size_t kSize = N;

    SecArray() { byte_array_detail::zeroMem(mBytes, N); }
    SecArray(const SecArray& other) { std::memcpy(mBytes, other.mBytes, N); }
    SecArray& operator=(const SecArray& other) {
        if (this != &other) std::memcpy(mBytes, other.mBytes, N);
        return *this;
    }
    ~SecArray() { byte_array_detail::zeroMem(mBytes, N); }

    uint8_t* data() { return mBytes; }
    const uint8_t* data() const { return mBytes; }
    static constexpr size_t size() { return N; }

    uint8_t& operator[](size_t index) {
        byte_array_detail::checkBounds(index, N);
        return mBytes[index];
    }
    const uint8_t& operator[](size_t index) const {
        byte_array_detail::checkBounds(index, N);
        return mBytes[index];
    }

    friend bool operator==(const SecArray& a, const SecArray& b) {
        return byte_array_detail::checkEqual(a.mBytes, b.mBytes, N);
    }
    friend std::strong_ordering operator<=>(const SecArray& a, const SecArray& b) {
        return byte_array_detail::compareBytes(a.mBytes, b.mBytes, N);
    }

private:
    uint8_t mBytes[N];
};

} // namespace kz
