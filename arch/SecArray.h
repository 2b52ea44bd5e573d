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
// The JSON form of an array is one string holding the padded standard base64
// of its N bytes (44 characters for 32 bytes). The names below are the
// system's own and read backwards: deserialize writes JSON, serialize reads it.
//
// Thread safety: plain values; one object is not to be written by one thread
// while another uses it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {
namespace byte_array_detail {

// Whether the n bytes are equal, in time independent of where they differ.
bool checkEqual(const uint8_t* a, const uint8_t* b, size_t n);
// Sets n bytes to zero even when the memory is released right afterwards.
void zeroMem(uint8_t* p, size_t n);
// Fatal assertion "index < size" unless index < size.
void checkBounds(size_t index, size_t size);

// Writes the n bytes as one JSON string value of their base64.
void deserialize(q7::json::Writer& writer, const uint8_t* data, size_t n);
// Reads a string node holding the base64 of exactly n bytes into out. Any
// other node or text is reported as "Cannot decode string." through the
// node (logged; thrown when its exceptions are on) and out is not filled.
void serialize(const q7::JsonNode& node, uint8_t* out, size_t n);

inline std::strong_ordering compareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    const int r = n == 0 ? 0 : std::memcmp(a, b, n);
    return r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

} // namespace byte_array_detail

// What both arrays share: storage, checked indexing, constant-time equality,
// byte-wise order and the JSON form. Derived is the array type itself, so
// a ByteArray never compares equal to a SecArray by accident.
template <class Derived, size_t N>
class FixedBytes {
public:
    static constexpr size_t kSize = N;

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

    friend bool operator==(const Derived& a, const Derived& b) {
        return byte_array_detail::checkEqual(a.mBytes, b.mBytes, N);
    }
    friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) {
        return byte_array_detail::compareBytes(a.mBytes, b.mBytes, N);
    }
    friend q7::json::Writer& operator<<(q7::json::Writer& writer, const Derived& array) {
        byte_array_detail::deserialize(writer, array.mBytes, N);
        return writer;
    }
    friend void operator>>(const q7::JsonNode& node, Derived& array) {
        byte_array_detail::serialize(node, array.mBytes, N);
    }

protected:
    uint8_t mBytes[N];
};

template <size_t N>
class ByteArray : public FixedBytes<ByteArray<N>, N> {
public:
    // Zero-initialised so that a default-constructed array holds no stale
    // stack bytes; there is no wipe on destruction.
    ByteArray() { std::memset(this->mBytes, 0, N); }
};

template <size_t N>
class SecArray : public FixedBytes<SecArray<N>, N> {
public:
    SecArray() { byte_array_detail::zeroMem(this->mBytes, N); }
    SecArray(const SecArray& other) = default;
    SecArray& operator=(const SecArray& other) = default;
    ~SecArray() { byte_array_detail::zeroMem(this->mBytes, N); }
};

} // namespace kz
