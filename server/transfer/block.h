// Sets of block numbers and order-independent block checksums.
//
// Transfer data is addressed by unsigned 32-bit numbers of 256-byte blocks.
// A BlockRangeList is a sorted vector of disjoint inclusive ranges that never
// touch (a.endBlock + 1 < b.startBlock for neighbours, computed in 64 bits so
// that a range ending at 4294967295 is handled without wrapping), with binary
// search lookups and insertions that move the vector's tail at most once.
// Its JSON form holds the raw range array zlib-compressed and base64-encoded.
//
// LRUBlockRangeList keeps the same kind of set and, beside it, every range's
// node in one of three recency levels, so the receiver can acknowledge the
// ranges that changed last before the ones it has already reported.
//
// BlockStreamHash sums and XORs the CRC-32C of (block number, block data), so
// the digest does not depend on the order in which blocks were hashed.
//
// Thread safety: none of these types locks. Each object belongs to one owner
// whose thread or lock serialises access; const members may run concurrently.
#pragma once

#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

struct BlockRange {
    // [0, 0]: the filler a vector is sized with before ranges are decoded
    // into it.
    BlockRange() = default;
    // startBlock > endBlock is a programming error (fatal assertion).
    BlockRange(uint32_t startBlock, uint32_t endBlock);

    bool operator==(const BlockRange& other) const = default;

    uint32_t startBlock = 0;
    uint32_t endBlock = 0;
};

class BlockRangeList {
public:
    using Ranges = std::vector<BlockRange>;

    const Ranges& getRanges() const { return mRanges; }
    bool empty() const { return mRanges.empty(); }
    // Keeps the storage for reuse.
    void clearElements() { mRanges.clear(); }
    // Releases the storage.
    void clear();
    void swap(BlockRangeList& other) { mRanges.swap(other.mRanges); }

    // Sum of the range sizes, wrapping modulo 2^32.
    uint32_t calculateBlockCount() const;
    bool hasBlock(uint32_t block) const;
    // range may be null; when the block is held its range is copied there.
    bool findBlockRange(uint32_t block, BlockRange* range) const;
    // The block itself when it is not held, else the block after the range
    // holding it; 4294967295 when that range reaches the last number.
    uint32_t nextMissingBlock(uint32_t block) const;

    // Adds startBlock..endBlock (startBlock <= endBlock) and returns how many
    // of those blocks were not held before (modulo 2^32).
    uint32_t addRange(const uint32_t& startBlock, const uint32_t& endBlock);
    uint32_t addRange(const BlockRange& range) { return addRange(range.startBlock, range.endBlock); }
    void removeRange(const BlockRange& range);

    // {"size": ranges, "list": compressed ranges}; only "size" 0 for an empty
    // list or when compression fails (then false).
    bool serialize(q7::json::Writer& writer) const;
    // Replaces the contents from such an object. False, with an empty list,
    // when the object is unreadable, the text does not decode to exactly
    // "size" ranges, "size" is more than the text could decompress to, the
    // memory cannot be had, or the ranges break the list's invariant (lists
    // come from peers).
    bool deserialize(const q7::JsonNode& node);

private:
    Ranges mRanges;
};

q7::json::Writer& operator<<(q7::json::Writer& writer, const BlockRangeList& list);
// Reports "Could not deserialize block range list." through the node when
// deserialize fails.
void operator>>(const q7::JsonNode& node, BlockRangeList& list);
// Debugging aid: "[%u-%u]" per range, then a line end, on standard output.
void printRanges(const BlockRangeList& list);

class LRUBlockRangeList;
struct LRUBlockRangeListTestAccess;

// The order-independent checksum of a stream of blocks.
struct BlockStreamHash {
    // Adds CRC-32C(block number little-endian, data) to the sum and the XOR.
    void update(uint32_t block, const uint8_t* data, uint32_t length);
    // CRC-32C of crcSum and crcXor, each little-endian; the state is kept.
    uint32_t digest() const;

    uint32_t crcSum = 0;
    uint32_t crcXor = 0;
};

// Ranges in block order plus an LRU order over three levels (0 is the top).
// Nodes come from a pool filled 512 at a time and are reused first in, first
// out; nothing is freed before clear() or destruction, so the address of a
// range's node (getRanges()[i].lruNode, &*iterator) is its stable identity.
class LRUBlockRangeList {
public:
    using ListHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

    struct LRUNode : ListHook {
        BlockRange range;
        uint8_t level = 0;
    };

    struct Node : BlockRange {
        Node(const BlockRange& r, LRUNode* node) : BlockRange(r), lruNode(node) {}
        LRUNode* lruNode = nullptr;
    };

    using Ranges = std::vector<Node>;
    using LevelList = boost::intrusive::list<LRUNode, boost::intrusive::constant_time_size<true>>;
    static constexpr uint32_t kLevels = 3;
    static constexpr size_t kNodeBlock = 512;

    class LRUIterator {
    public:
        const BlockRange& operator*() const { return mPosition->range; }
        const BlockRange* operator->() const { return &mPosition->range; }
        // The level of the current range (0, 1 or 2).
        uint32_t level() const { return mLevel; }
        LRUIterator& operator++();
        bool operator==(const LRUIterator& other) const {
            return mList == other.mList && mLevel == other.mLevel && mPosition == other.mPosition;
        }
        bool operator!=(const LRUIterator& other) const { return !(*this == other); }

    private:
        friend class LRUBlockRangeList;
        LRUIterator(const LRUBlockRangeList* list, uint32_t level, LevelList::const_iterator position)
            : mList(list), mLevel(level), mPosition(position) {}

        const LRUBlockRangeList* mList;
        uint32_t mLevel;
        LevelList::const_iterator mPosition;
    };

    LRUBlockRangeList() = default;
    ~LRUBlockRangeList();
    LRUBlockRangeList(const LRUBlockRangeList&) = delete;
    LRUBlockRangeList& operator=(const LRUBlockRangeList&) = delete;

    const Ranges& getRanges() const { return mRanges; }
    bool empty() const { return mRanges.empty(); }
    bool hasBlock(uint32_t block) const;

    // A range that gains blocks, or is added again although held, moves to
    // the back of level 0; new ranges get new nodes there.
    uint32_t addRange(const uint32_t& startBlock, const uint32_t& endBlock);
    uint32_t addRange(const BlockRange& range) { return addRange(range.startBlock, range.endBlock); }
    // Adds every range of the other list in one linear pass.
    void mergeRangeList(const BlockRangeList& other);
    // Replaces the contents by the other list's ranges, all at level (0..2).
    void assignFromRangeList(const BlockRangeList& other, uint32_t level);
    // Removes every range and releases all nodes and node blocks.
    void clear();

    // Moves the front node of the first non-empty level to the back of the
    // next level (level 2 rotates within itself).
    void touchLRUHead();
    LRUIterator LRUBegin() const;
    LRUIterator LRUEnd() const;

private:
    friend struct LRUBlockRangeListTestAccess;

    void allocFreeNodes(size_t count);
    void reserveFreeNodes(size_t count);
    LRUNode* newLRUNode(uint32_t startBlock, uint32_t endBlock);
    void deleteLRUNode(LRUNode* node);
    void pushToTopLRU(LRUNode* node);
    void unlinkFromLevel(LRUNode* node);
    void eraseRange(Ranges::iterator first, Ranges::iterator last);
    void appendNewRange(const BlockRange& range);
    void mergeNewRangeAtEnd(const BlockRange& range);
    void appendLRURange(LRUNode* node);
    void mergeLRURangeAtEnd(LRUNode* node);

    Ranges mRanges;
    LevelList mLevels[kLevels];
    LevelList mFreeNodes;
    struct NodeBlock {
        std::unique_ptr<LRUNode[]> nodes;
        size_t count;
    };
    std::vector<NodeBlock> mNodeBlocks;
};

// Debugging aid: the ranges in block order, "[%u-%u]" each, then a line end.
void printRanges(const LRUBlockRangeList& list);

} // namespace kz
