// A fixed-size set of N bits kept in 64-bit words: the write cache marks in
// it which bytes of a 64 KiB line hold received data, then walks the filled
// runs to write each with one call.
//
// Bit i is bit (i mod 64) of word (i / 64). The set starts clear. Range
// operations work a word at a time, so marking or scanning a whole line
// costs N / 64 word operations, not N.
//
// Thread safety: none; a set belongs to one thread at a time.
#pragma once

#include "arch/Debug.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kz {

template <size_t Size>
class BitRanges {
    static_assert(Size > 0 && Size % 64 == 0, "BitRanges holds whole 64-bit words");

public:
    static constexpr size_t kWordCount = Size / 64;

    // Sets bits start .. start + size - 1; size 0 changes nothing.
    void setRange(size_t start, size_t size) {
        Q7_ASSERT(start + size <= Size);
        // Past the assertion only under a debugger: change nothing then.
        if (size == 0 || start + size > Size) return;
        const size_t end = start + size; // one past the last bit
        size_t first = start / 64;
        const size_t last = (end - 1) / 64;
        const uint64_t headMask = ~uint64_t(0) << (start % 64);
        const uint64_t tailMask = ~uint64_t(0) >> (63 - (end - 1) % 64);
        if (first == last) {
            mWords[first] |= headMask & tailMask;
            return;
        }
        mWords[first] |= headMask;
        for (++first; first < last; ++first) mWords[first] = ~uint64_t(0);
        mWords[last] |= tailMask;
    }

    // The smallest i >= index whose bit is clear, or Size when none is.
    size_t findFirstZero(size_t index) const {
        Q7_ASSERT(index < Size);
        if (index >= Size) return Size;
        return scan(index, ~uint64_t(0));
    }

    // The smallest i >= index whose bit is set, or Size when none is: with
    // findFirstZero it walks the filled runs.
    size_t findFirstSet(size_t index) const {
        Q7_ASSERT(index < Size);
        if (index >= Size) return Size;
        return scan(index, 0);
    }

    bool test(size_t index) const {
        Q7_ASSERT(index < Size);
        if (index >= Size) return false;
        return (mWords[index / 64] >> (index % 64)) & 1;
    }

    // Clears every bit, for a line taken again from the free pool.
    void clear() { mWords.fill(0); }

private:
    // First bit at or after index of a word XORed with flip: flip all ones
    // looks for a clear bit, flip 0 for a set one.
    size_t scan(size_t index, uint64_t flip) const {
        size_t word = index / 64;
        uint64_t bits = (mWords[word] ^ flip) & (~uint64_t(0) << (index % 64));
        while (bits == 0) {
            if (++word == kWordCount) return Size;
            bits = mWords[word] ^ flip;
        }
        return word * 64 + static_cast<size_t>(std::countr_zero(bits));
    }

    std::array<uint64_t, kWordCount> mWords{};
};

} // namespace kz
