#include "server/transfer/block.h"

#include "arch/Base64.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <cryptopp/crc.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace kz {

// The JSON form and the checksums lay ranges and numbers out as host words:
// the wire order is little-endian and a range is exactly two words.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(BlockRange) == 8);

namespace {

// Deflate cannot expand beyond 1032:1 (a 258-byte match in two bits), so a
// "size" claiming more than that of the "list" text is refused before the
// vector is sized for it.
constexpr uint64_t kMaxInflateRatio = 1032;

// Range arithmetic is done in 64 bits where a range may end at 4294967295.
inline uint64_t after(uint32_t block) { return uint64_t{block} + 1; }
// Wraps to 0 for the one range [0, 4294967295], like every block count.
inline uint32_t rangeSize(const BlockRange& range) { return range.endBlock - range.startBlock + 1; }

// The first range that overlaps or touches start from the left.
template <typename It>
It firstTouching(It begin, It end, uint32_t start) {
    return std::partition_point(begin, end, [start](const auto& r) { return after(r.endBlock) < start; });
}

// The first range ending at or after block: it holds the block when it
// starts at or before it.
template <typename It>
It firstEndingAtOrAfter(It begin, It end, uint32_t block) {
    return std::partition_point(begin, end, [block](const auto& r) { return r.endBlock < block; });
}

template <typename Ranges>
bool holds(const Ranges& ranges, uint32_t block) {
    auto it = firstEndingAtOrAfter(ranges.begin(), ranges.end(), block);
    return it != ranges.end() && it->startBlock <= block;
}

bool isUnsignedInteger(const q7::JsonNode& node) {
    if (node.type() != q7::JsonNode::ScalarValue) return false;
    return node.scalarTag() == q7::JsonNode::UnsignedInteger ||
           (node.scalarTag() == q7::JsonNode::Integer && node.intValue() >= 0);
}

// Ascending, each start <= end, neighbours neither overlapping nor touching.
bool keepsInvariant(const BlockRangeList::Ranges& ranges) {
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].startBlock > ranges[i].endBlock) return false;
        if (i > 0 && after(ranges[i - 1].endBlock) >= ranges[i].startBlock) return false;
    }
    return true;
}

// CRC-32C of the block checksums runs once per block on each side, so it
// is a good part of the data path's cost per datagram. With SSE4.2 the
// register is stepped eight bytes per instruction in three independent
// lanes over consecutive stretches, which hides the instruction's latency,
// and the lanes are joined by a table that advances a register over a
// stretch of zeros. Without SSE4.2 the library's CRC-32C does it (same
// values).
namespace crc {

// One lane's stretch; three of them make one step of the interleaved loop.
// Blocks are mostly 256 bytes: one step of 240 and a short tail.
constexpr size_t kLaneBytes = 80;

__attribute__((target("sse4.2"))) uint32_t stepBytes(uint32_t state, const uint8_t* data, size_t length) {
    uint64_t wide = state;
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, data, sizeof word);
        wide = __builtin_ia32_crc32di(wide, word);
        data += 8;
        length -= 8;
    }
    auto narrow = static_cast<uint32_t>(wide);
    if (length >= 4) {
        uint32_t word;
        std::memcpy(&word, data, sizeof word);
        narrow = __builtin_ia32_crc32si(narrow, word);
        data += 4;
        length -= 4;
    }
    while (length > 0) {
        narrow = __builtin_ia32_crc32qi(narrow, *data++);
        --length;
    }
    return narrow;
}

// The register after kLaneBytes zero bytes, byte by byte of the register:
// the step is linear, so the four lookups of a register's bytes add up.
struct ZeroAdvance {
    uint32_t table[4][256];
};

__attribute__((target("sse4.2"))) ZeroAdvance makeZeroAdvance() {
    ZeroAdvance advance{};
    static const uint8_t zeros[kLaneBytes] = {};
    for (unsigned byte = 0; byte < 4; ++byte)
        for (unsigned value = 0; value < 256; ++value)
            advance.table[byte][value] = stepBytes(value << (8 * byte), zeros, kLaneBytes);
    return advance;
}

uint32_t advanceOverLane(const ZeroAdvance& advance, uint32_t state) {
    return advance.table[0][state & 0xff] ^ advance.table[1][(state >> 8) & 0xff] ^
           advance.table[2][(state >> 16) & 0xff] ^ advance.table[3][state >> 24];
}

__attribute__((target("sse4.2"))) uint32_t update(const ZeroAdvance& advance, uint32_t state, const uint8_t* data,
                                                    size_t length) {
    while (length >= 3 * kLaneBytes) {
        uint64_t a = state;
        uint64_t b = 0;
        uint64_t c = 0;
        for (size_t offset = 0; offset < kLaneBytes; offset += 8) {
            uint64_t wa, wb, wc;
            std::memcpy(&wa, data + offset, 8);
            std::memcpy(&wb, data + kLaneBytes + offset, 8);
            std::memcpy(&wc, data + 2 * kLaneBytes + offset, 8);
            a = __builtin_ia32_crc32di(a, wa);
            b = __builtin_ia32_crc32di(b, wb);
            c = __builtin_ia32_crc32di(c, wc);
        }
        // The register over a stretch is the first register advanced over
        // the stretch's zeros, plus the stretch's own from zero.
        state = advanceOverLane(advance, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
        state = advanceOverLane(advance, state) ^ static_cast<uint32_t>(c);
        data += 3 * kLaneBytes;
        length -= 3 * kLaneBytes;
    }
    return stepBytes(state, data, length);
}

// Made once, at the first checksum; never freed (checksums may be taken
// while statics are destroyed).
const ZeroAdvance* hardware() {
    static const ZeroAdvance* advance = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") ? new ZeroAdvance(makeZeroAdvance()) : nullptr;
    }();
    return advance;
}

} // namespace crc

uint32_t crc32c(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength) {
    if (const crc::ZeroAdvance* advance = crc::hardware()) {
        uint32_t state = crc::update(*advance, 0xffffffffu, first, firstLength);
        if (secondLength) state = crc::update(*advance, state, second, secondLength);
        return ~state;
    }
    CryptoPP::CRC32C crc;
    crc.Update(first, firstLength);
    if (secondLength) crc.Update(second, secondLength);
    uint8_t out[4];
    crc.Final(out);
    uint32_t value;
    std::memcpy(&value, out, sizeof value);
    return value;
}

} // namespace

BlockRange::BlockRange(uint32_t start, uint32_t end) : startBlock(start), endBlock(end) {
    Q7_ASSERT(startBlock <= endBlock);
}

// ---------------------------------------------------------------------------
// BlockRangeList

void BlockRangeList::clear() { Ranges().swap(mRanges); }

uint32_t BlockRangeList::calculateBlockCount() const {
    uint32_t count = 0;
    for (const BlockRange& range : mRanges) count += rangeSize(range);
    return count;
}

bool BlockRangeList::hasBlock(uint32_t block) const { return holds(mRanges, block); }

bool BlockRangeList::findBlockRange(uint32_t block, BlockRange* range) const {
    auto it = firstEndingAtOrAfter(mRanges.begin(), mRanges.end(), block);
    if (it == mRanges.end() || it->startBlock > block) return false;
    if (range) *range = *it;
    return true;
}

uint32_t BlockRangeList::nextMissingBlock(uint32_t block) const {
    auto it = firstEndingAtOrAfter(mRanges.begin(), mRanges.end(), block);
    if (it == mRanges.end() || it->startBlock > block) return block;
    // 4294967295 is never a block, so "none left" is that number, never 0.
    return it->endBlock == UINT32_MAX ? UINT32_MAX : it->endBlock + 1;
}

uint32_t BlockRangeList::addRange(const uint32_t& startBlock, const uint32_t& endBlock) {
    // Copies: the arguments may refer into this list's own storage.
    const BlockRange added(startBlock, endBlock);
    const uint64_t next = after(added.endBlock);

    // Blocks arriving in order: append without a search.
    if (mRanges.empty() || after(mRanges.back().endBlock) < added.startBlock) {
        mRanges.push_back(added);
        return rangeSize(added);
    }
    // Or the next blocks of the last run (a sender marking each block it
    // sends): only the last range can change, so no search either.
    BlockRange& last = mRanges.back();
    if (added.startBlock >= last.startBlock) {
        if (added.endBlock <= last.endBlock) return 0;
        const uint32_t gained = added.endBlock - last.endBlock;
        last.endBlock = added.endBlock;
        return gained;
    }
    auto r = firstTouching(mRanges.begin(), mRanges.end(), added.startBlock);
    if (next < r->startBlock) {
        mRanges.insert(r, added);
        return rangeSize(added);
    }
    uint32_t heldBefore = rangeSize(*r);
    r->startBlock = std::min(r->startBlock, added.startBlock);
    uint32_t lastEnd = r->endBlock;
    auto absorbedEnd = r + 1;
    while (absorbedEnd != mRanges.end() && absorbedEnd->startBlock <= next) {
        heldBefore += rangeSize(*absorbedEnd);
        lastEnd = absorbedEnd->endBlock;
        ++absorbedEnd;
    }
    r->endBlock = std::max(added.endBlock, lastEnd);
    const uint32_t gained = rangeSize(*r) - heldBefore;
    mRanges.erase(r + 1, absorbedEnd);
    return gained;
}

void BlockRangeList::removeRange(const BlockRange& range) {
    const uint32_t rs = range.startBlock;
    const uint32_t re = range.endBlock;
    auto p = firstEndingAtOrAfter(mRanges.begin(), mRanges.end(), rs);
    if (p == mRanges.end()) return;
    if (p->startBlock < rs && p->endBlock > re) {
        // Strictly inside one range: split it (rs > 0 and re < max here).
        const uint32_t oldEnd = p->endBlock;
        p->endBlock = rs - 1;
        mRanges.insert(p + 1, BlockRange(re + 1, oldEnd));
        return;
    }
    auto coveredBegin = mRanges.end();
    auto coveredEnd = mRanges.end();
    for (auto it = p; it != mRanges.end(); ++it) {
        if (it->startBlock >= rs) {
            if (it->endBlock <= re) {
                if (coveredBegin == mRanges.end()) coveredBegin = it;
                coveredEnd = it + 1;
                continue;
            }
            if (it->startBlock > re) break;
            it->startBlock = re + 1;
            break; // every later range starts after re
        }
        // Only the first range can start before rs; it ends at or before re
        // here (the split case was handled above).
        it->endBlock = rs - 1;
    }
    if (coveredBegin != mRanges.end()) mRanges.erase(coveredBegin, coveredEnd);
}

bool BlockRangeList::serialize(q7::json::Writer& writer) const {
    writer.StartObject();
    writer.Key("size");
    if (mRanges.empty()) {
        writer.Uint64(0);
        writer.EndObject();
        return true;
    }
    std::string text;
    const bool compressed =
        q7::base64_compress(reinterpret_cast<const uint8_t*>(mRanges.data()), mRanges.size() * sizeof(BlockRange), text);
    writer.Uint64(compressed ? mRanges.size() : 0);
    if (compressed) {
        writer.Key("list");
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    writer.EndObject();
    return compressed;
}

bool BlockRangeList::deserialize(const q7::JsonNode& node) {
    mRanges.clear();
    if (node.type() != q7::JsonNode::Mapping) return false;

    const q7::JsonNode* sizeNode = node.find("size");
    if (!sizeNode) return true;
    uint64_t size = 0;
    // value() reports a value of the wrong kind (and throws with exceptions
    // on); without exceptions it would go on with 0, which must not read as
    // a valid empty list.
    const bool sizeReadable = isUnsignedInteger(*sizeNode);
    node.value("size", size);
    if (!sizeReadable) return false;
    if (size == 0) return true;

    const q7::JsonNode* listNode = node.find("list");
    if (!listNode) return false;
    // Any value that is not a string reads as an empty text (and is
    // reported by value()).
    std::string text;
    node.value("list", text);
    if (text.empty()) return false;

    const uint64_t maxBytes = (uint64_t{q7::base64_outputLen(text)} + 1) * kMaxInflateRatio;
    if (size > maxBytes / sizeof(BlockRange)) return false;

    const size_t previousCapacity = mRanges.capacity();
    auto fail = [&] {
        // Do not keep memory a refused list made us reserve.
        if (mRanges.capacity() > previousCapacity) Ranges().swap(mRanges);
        else mRanges.clear();
        return false;
    };
    try {
        mRanges.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        return fail();
    }
    if (!q7::base64_decompress(text, reinterpret_cast<uint8_t*>(mRanges.data()), mRanges.size() * sizeof(BlockRange)))
        return fail();
    // Lists come from peers: an unordered list would make lookups miss held
    // blocks and a reversed range would trip the range assertion later.
    if (!keepsInvariant(mRanges)) return fail();
    return true;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const BlockRangeList& list) {
    list.serialize(writer);
    return writer;
}

void operator>>(const q7::JsonNode& node, BlockRangeList& list) {
    if (!list.deserialize(node)) node.throwException("Could not deserialize block range list.", q7::JsonNode::Runtime);
}

void printRanges(const BlockRangeList& list) {
    for (const BlockRange& range : list.getRanges()) std::printf("[%u-%u]", range.startBlock, range.endBlock);
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// BlockStreamHash

void BlockStreamHash::update(uint32_t block, const uint8_t* data, uint32_t length) {
    const uint32_t c = crc32c(reinterpret_cast<const uint8_t*>(&block), sizeof block, data, length);
    crcSum += c;
    crcXor ^= c;
}

uint32_t BlockStreamHash::digest() const {
    const uint32_t words[2] = {crcSum, crcXor};
    return crc32c(reinterpret_cast<const uint8_t*>(words), sizeof words, nullptr, 0);
}

// ---------------------------------------------------------------------------
// LRUBlockRangeList

LRUBlockRangeList::~LRUBlockRangeList() { clear(); }

LRUBlockRangeList::LRUIterator& LRUBlockRangeList::LRUIterator::operator++() {
    const LevelList* levels = mList->mLevels;
    if (mPosition == levels[mLevel].end()) return *this;
    ++mPosition;
    while (mPosition == levels[mLevel].end() && mLevel + 1 < kLevels) {
        ++mLevel;
        mPosition = levels[mLevel].begin();
    }
    return *this;
}

bool LRUBlockRangeList::hasBlock(uint32_t block) const { return holds(mRanges, block); }

void LRUBlockRangeList::allocFreeNodes(size_t count) {
    count = (count + kNodeBlock - 1) / kNodeBlock * kNodeBlock;
    if (count == 0) return;
    mNodeBlocks.push_back(NodeBlock{std::make_unique<LRUNode[]>(count), count});
    LRUNode* nodes = mNodeBlocks.back().nodes.get();
    for (size_t i = 0; i < count; ++i) mFreeNodes.push_back(nodes[i]);
}

void LRUBlockRangeList::reserveFreeNodes(size_t count) {
    if (mFreeNodes.size() < count) allocFreeNodes(count - mFreeNodes.size());
}

LRUBlockRangeList::LRUNode* LRUBlockRangeList::newLRUNode(uint32_t startBlock, uint32_t endBlock) {
    const BlockRange range(startBlock, endBlock);
    if (mFreeNodes.empty()) allocFreeNodes(kNodeBlock);
    LRUNode* node = &mFreeNodes.front();
    mFreeNodes.pop_front();
    node->range = range;
    node->level = 0;
    return node;
}

void LRUBlockRangeList::deleteLRUNode(LRUNode* node) { mFreeNodes.push_back(*node); }

void LRUBlockRangeList::unlinkFromLevel(LRUNode* node) {
    LevelList& level = mLevels[node->level];
    level.erase(level.iterator_to(*node));
}

void LRUBlockRangeList::pushToTopLRU(LRUNode* node) {
    if (node->level == 0) return;
    unlinkFromLevel(node);
    node->level = 0;
    mLevels[0].push_back(*node);
}

void LRUBlockRangeList::eraseRange(Ranges::iterator first, Ranges::iterator last) {
    for (auto it = first; it != last; ++it) {
        unlinkFromLevel(it->lruNode);
        deleteLRUNode(it->lruNode);
        it->lruNode = nullptr;
    }
    mRanges.erase(first, last);
}

void LRUBlockRangeList::appendNewRange(const BlockRange& range) {
    LRUNode* node = newLRUNode(range.startBlock, range.endBlock);
    try {
        mRanges.emplace_back(range, node);
    } catch (...) {
        deleteLRUNode(node);
        throw;
    }
    mLevels[0].push_back(*node);
}

void LRUBlockRangeList::mergeNewRangeAtEnd(const BlockRange& range) {
    Node& last = mRanges.back();
    if (range.endBlock > last.endBlock) {
        if (range.startBlock > after(last.endBlock)) {
            appendNewRange(range);
            return;
        }
        last.endBlock = range.endBlock;
        last.lruNode->range.endBlock = range.endBlock;
    }
    pushToTopLRU(last.lruNode);
}

void LRUBlockRangeList::appendLRURange(LRUNode* node) { mRanges.emplace_back(node->range, node); }

void LRUBlockRangeList::mergeLRURangeAtEnd(LRUNode* node) {
    Node& last = mRanges.back();
    if (node->range.endBlock > last.endBlock) {
        if (node->range.startBlock > after(last.endBlock)) {
            appendLRURange(node);
            return;
        }
        last.endBlock = node->range.endBlock;
        last.lruNode->range.endBlock = node->range.endBlock;
    }
    pushToTopLRU(last.lruNode);
    unlinkFromLevel(node);
    deleteLRUNode(node);
}

uint32_t LRUBlockRangeList::addRange(const uint32_t& startBlock, const uint32_t& endBlock) {
    const BlockRange added(startBlock, endBlock);
    const uint64_t next = after(added.endBlock);

    auto r = firstTouching(mRanges.begin(), mRanges.end(), added.startBlock);
    if (r == mRanges.end() || next < r->startBlock) {
        LRUNode* node = newLRUNode(added.startBlock, added.endBlock);
        try {
            mRanges.insert(r, Node(added, node));
        } catch (...) {
            deleteLRUNode(node);
            throw;
        }
        mLevels[0].push_back(*node);
        return rangeSize(added);
    }
    uint32_t heldBefore = rangeSize(*r);
    r->startBlock = std::min(r->startBlock, added.startBlock);
    uint32_t lastEnd = r->endBlock;
    auto absorbedEnd = r + 1;
    while (absorbedEnd != mRanges.end() && absorbedEnd->startBlock <= next) {
        heldBefore += rangeSize(*absorbedEnd);
        lastEnd = absorbedEnd->endBlock;
        ++absorbedEnd;
    }
    r->endBlock = std::max(added.endBlock, lastEnd);
    r->lruNode->range = static_cast<const BlockRange&>(*r);
    // Even a range that gained nothing is acknowledged again first.
    pushToTopLRU(r->lruNode);
    const uint32_t gained = rangeSize(*r) - heldBefore;
    eraseRange(r + 1, absorbedEnd);
    return gained;
}

void LRUBlockRangeList::mergeRangeList(const BlockRangeList& other) {
    const BlockRangeList::Ranges& incoming = other.getRanges();
    const size_t k = incoming.size();
    const size_t m = mRanges.size();
    if (k == 0) return;
    if (m == 0) {
        mRanges.reserve(k);
        reserveFreeNodes(k);
        for (const BlockRange& range : incoming) appendNewRange(range);
        return;
    }
    if (k == 1) {
        addRange(incoming.front());
        return;
    }
    if (incoming.front().startBlock >= mRanges.back().startBlock) {
        // Data arriving in order: extend or append at the end only.
        mRanges.reserve(k + m);
        reserveFreeNodes(k);
        for (size_t j = 0; j < k; ++j) {
            if (incoming[j].startBlock > after(mRanges.back().endBlock)) {
                for (; j < k; ++j) appendNewRange(incoming[j]);
                return;
            }
            mergeNewRangeAtEnd(incoming[j]);
        }
        return;
    }

    // One pass over both lists in block order into a fresh vector. Everything
    // that can fail to allocate is reserved first, so the walk cannot throw
    // half way; the levels, the pool and the node blocks stay where they are.
    Ranges previous;
    previous.reserve(k + m);
    reserveFreeNodes(k);
    previous.swap(mRanges);

    size_t i = 0;
    size_t j = 0;
    bool first = true;
    while (i < m && j < k) {
        if (previous[i].startBlock <= incoming[j].startBlock) {
            LRUNode* node = previous[i++].lruNode;
            if (first) appendLRURange(node);
            else mergeLRURangeAtEnd(node);
        } else {
            const BlockRange& range = incoming[j++];
            if (first) appendNewRange(range);
            else mergeNewRangeAtEnd(range);
        }
        first = false;
    }
    for (; i < m; ++i) {
        if (previous[i].startBlock > after(mRanges.back().endBlock)) {
            for (; i < m; ++i) appendLRURange(previous[i].lruNode);
            break;
        }
        mergeLRURangeAtEnd(previous[i].lruNode);
    }
    for (; j < k; ++j) {
        if (incoming[j].startBlock > after(mRanges.back().endBlock)) {
            for (; j < k; ++j) appendNewRange(incoming[j]);
            break;
        }
        mergeNewRangeAtEnd(incoming[j]);
    }
}

void LRUBlockRangeList::assignFromRangeList(const BlockRangeList& other, uint32_t level) {
    Q7_ASSERT(level < kLevels);
    clear();
    const BlockRangeList::Ranges& incoming = other.getRanges();
    mRanges.reserve(incoming.size());
    reserveFreeNodes(incoming.size());
    for (const BlockRange& range : incoming) {
        LRUNode* node = newLRUNode(range.startBlock, range.endBlock);
        node->level = static_cast<uint8_t>(level);
        mRanges.emplace_back(range, node);
        mLevels[level].push_back(*node);
    }
}

void LRUBlockRangeList::clear() {
    for (LevelList& level : mLevels) level.clear();
    mFreeNodes.clear();
    std::vector<NodeBlock>().swap(mNodeBlocks);
    Ranges().swap(mRanges);
}

void LRUBlockRangeList::touchLRUHead() {
    for (uint32_t level = 0; level < kLevels; ++level) {
        if (mLevels[level].empty()) continue;
        LRUNode& head = mLevels[level].front();
        mLevels[level].pop_front();
        head.level = static_cast<uint8_t>(std::min(level + 1, kLevels - 1));
        mLevels[head.level].push_back(head);
        return;
    }
}

LRUBlockRangeList::LRUIterator LRUBlockRangeList::LRUBegin() const {
    for (uint32_t level = 0; level < kLevels; ++level)
        if (!mLevels[level].empty()) return LRUIterator(this, level, mLevels[level].begin());
    return LRUEnd();
}

LRUBlockRangeList::LRUIterator LRUBlockRangeList::LRUEnd() const {
    return LRUIterator(this, kLevels - 1, mLevels[kLevels - 1].end());
}

void printRanges(const LRUBlockRangeList& list) {
    for (const LRUBlockRangeList::Node& range : list.getRanges())
        std::printf("[%u-%u]", range.startBlock, range.endBlock);
    std::printf("\n");
}

} // namespace kz
