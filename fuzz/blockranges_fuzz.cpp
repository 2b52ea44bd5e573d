// Block-range lists as peers send them (manifest "by"/"bn", checkpoints).
// The first byte picks how the rest is used:
//   0: the whole input is JSON text, read with exceptions off and on;
//   1: a "size" (2 bytes) and arbitrary "list" text;
//   2: arbitrary 32-bit words, properly compressed, with a "size" that may
//      be off by one, so the range checks after decompression are reached.
// Whatever is accepted must keep the list's invariant, read back what it
// wrote, and survive further additions, removals and an LRU merge.
#include "arch/Base64.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/transfer/block.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

bool invariantHolds(const kz::BlockRangeList& list) {
    const auto& ranges = list.getRanges();
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].startBlock > ranges[i].endBlock) return false;
        if (i > 0 && uint64_t{ranges[i - 1].endBlock} + 1 >= ranges[i].startBlock) return false;
    }
    return true;
}

std::string objectText(uint64_t size, const std::string& list) {
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("size");
    writer.Uint64(size);
    writer.Key("list");
    writer.String(list.data(), static_cast<rapidjson::SizeType>(list.size()));
    writer.EndObject();
    return writer.string();
}

bool readList(const std::string& text, bool exceptions, kz::BlockRangeList& list) {
    q7::JsonReader reader(exceptions);
    try {
        if (!reader.loadString(text, q7::JsonReader::Silent)) return false;
        return list.deserialize(reader.document());
    } catch (const std::exception&) {
        if (!list.empty()) std::abort(); // a failed read leaves the list empty
        return false;
    }
}

// Exercises an accepted list; every operation must keep the invariant.
void exercise(kz::BlockRangeList& list, const uint8_t* data, size_t size) {
    if (!invariantHolds(list)) std::abort();
    q7::json::Writer writer;
    if (!list.serialize(writer)) std::abort();
    kz::BlockRangeList back;
    if (!readList(writer.string(), false, back) || back.getRanges() != list.getRanges()) std::abort();

    kz::LRUBlockRangeList lru;
    lru.addRange(100, 200);
    lru.addRange(1000, 1000);
    lru.mergeRangeList(list);
    for (const auto& range : list.getRanges())
        if (!lru.hasBlock(range.startBlock) || !lru.hasBlock(range.endBlock)) std::abort();
    // One acknowledgement walk, then a touch for every range it visited
    // (touching while walking would chase the rotating last level).
    size_t walked = 0;
    for (auto it = lru.LRUBegin(); it != lru.LRUEnd() && walked < 1000; ++it) ++walked;
    for (size_t t = 0; t < walked; ++t) lru.touchLRUHead();

    for (size_t i = 0; i + 9 <= size && i < 9 * 64; i += 9) {
        uint32_t a, b;
        std::memcpy(&a, data + i, 4);
        std::memcpy(&b, data + i + 4, 4);
        if (a > b) std::swap(a, b);
        const uint32_t block = a ^ b;
        const uint32_t next = list.nextMissingBlock(block);
        if (list.hasBlock(next) && next != UINT32_MAX) std::abort();
        if (data[i + 8] & 1) list.removeRange(kz::BlockRange(a, b));
        else list.addRange(a, b);
        if (!invariantHolds(list)) std::abort();
        if (list.hasBlock(a) != !(data[i + 8] & 1)) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    kz::BlockRangeList list;
    bool accepted = false;

    if (mode == 0) {
        const std::string text(reinterpret_cast<const char*>(data), size);
        kz::BlockRangeList other;
        accepted = readList(text, false, list);
        const bool again = readList(text, true, other);
        // Exceptions only report; they never turn a refusal into success.
        if (again && (!accepted || other.getRanges() != list.getRanges())) std::abort();
    } else if (mode == 1) {
        if (size < 2) return 0;
        const uint64_t claimed = (uint64_t{data[0]} << 8 | data[1]) * (data[0] & 0x80 ? 1000003 : 1);
        const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
        accepted = readList(objectText(claimed, text), false, list);
        if (accepted && list.getRanges().size() != claimed) std::abort();
    } else {
        if (size < 1) return 0;
        const int delta = static_cast<int>(data[0] % 3) - 1;
        std::vector<uint32_t> words((size - 1) / 4);
        std::memcpy(words.data(), data + 1, words.size() * 4);
        if (words.size() % 2) words.pop_back();
        std::string text;
        if (!q7::base64_compress(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4, text)) return 0;
        const int64_t claimed = static_cast<int64_t>(words.size() / 2) + delta;
        if (claimed < 0) return 0;
        accepted = readList(objectText(static_cast<uint64_t>(claimed), text), false, list);
        if (claimed > 0 && delta == 0 && !words.empty()) {
            // Exactly the list's words: accepted when, and only when, they
            // form a valid list.
            std::vector<kz::BlockRange> ranges(words.size() / 2);
            std::memcpy(ranges.data(), words.data(), words.size() * 4);
            bool valid = true;
            for (size_t i = 0; i < ranges.size() && valid; ++i) {
                valid = ranges[i].startBlock <= ranges[i].endBlock &&
                        (i == 0 || uint64_t{ranges[i - 1].endBlock} + 1 < ranges[i].startBlock);
            }
            if (accepted != valid) std::abort();
        } else if (claimed > 0 && accepted) {
            std::abort(); // the wrong size never decodes
        }
    }

    if (!accepted) {
        if (!list.empty()) std::abort();
        return 0;
    }
    exercise(list, data, size);
    return 0;
}
