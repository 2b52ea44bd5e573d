// Block-range lists, the LRU acknowledgement list and block checksums.
//
// - BlockRangeList operations at n = 10^3 .. 10^6 ranges against a std::map
//   interval set doing the same work and against one memmove of n × 8 bytes
//   (what an insertion or erasure in the middle of the vector costs at
//   worst); the n at which gap filling loses to the map; the CPU share of
//   50,000 gap fills a second; one acknowledgement datagram's 146 ranges
//   added one by one against one ordered linear merge (sender batching).
// - LRUBlockRangeList::mergeRangeList of k ranges into n, followed by 100
//   acknowledgement walks of 146 ranges with their touchLRUHead calls,
//   against addRange one range at a time.
// - BlockStreamHash::update per 256-byte block against one CRC-32C over the
//   same 64 MiB.
//
// Seeded; prints one figure per line as "name: value unit". Each figure is
// the best of several rounds, so a busy machine inflates it least.
#include "server/transfer/block.h"

#include <cryptopp/crc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

std::string sizeName(size_t n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

// The same set as a std::map from start to end, for comparison.
class MapIntervalSet {
public:
    void add(uint32_t start, uint32_t end) {
        auto it = mMap.upper_bound(start);
        if (it != mMap.begin()) {
            auto previous = std::prev(it);
            if (uint64_t{previous->second} + 1 >= start) it = previous;
        }
        uint32_t s = start, e = end;
        while (it != mMap.end() && it->first <= uint64_t{e} + 1) {
            s = std::min(s, it->first);
            e = std::max(e, it->second);
            it = mMap.erase(it);
        }
        mMap.emplace_hint(it, s, e);
    }
    void remove(uint32_t rs, uint32_t re) {
        auto it = mMap.upper_bound(rs);
        if (it != mMap.begin()) {
            auto previous = std::prev(it);
            if (previous->second >= rs) it = previous;
        }
        while (it != mMap.end() && it->first <= re) {
            const uint32_t s = it->first, e = it->second;
            it = mMap.erase(it);
            if (s < rs) mMap.emplace_hint(it, s, rs - 1);
            if (e > re) {
                mMap.emplace_hint(it, re + 1, e);
                break;
            }
        }
    }
    bool has(uint32_t block) const {
        auto it = mMap.upper_bound(block);
        if (it == mMap.begin()) return false;
        return std::prev(it)->second >= block;
    }
    uint32_t nextMissing(uint32_t block) const {
        auto it = mMap.upper_bound(block);
        if (it == mMap.begin()) return block;
        --it;
        if (it->second < block) return block;
        return it->second == UINT32_MAX ? UINT32_MAX : it->second + 1;
    }
    size_t size() const { return mMap.size(); }

private:
    std::map<uint32_t, uint32_t> mMap;
};

void addTo(kz::BlockRangeList& list, uint32_t s, uint32_t e) { list.addRange(s, e); }
void addTo(MapIntervalSet& set, uint32_t s, uint32_t e) { set.add(s, e); }

// F distinct random indexes below limit.
std::vector<uint32_t> distinctIndexes(size_t count, uint32_t limit, std::mt19937& gen) {
    std::vector<uint32_t> all(limit);
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), gen);
    all.resize(std::min<size_t>(count, limit));
    return all;
}

// Mutations per round: enough for a stable figure, few enough that n = 10^6
// (a few megabytes moved per vector operation) stays quick.
size_t opsPerRound(size_t n) { return std::clamp<size_t>(200000000 / (n * 4), 100, n / 4); }

struct Setup {
    // Ranges [stride·i, stride·i + length - 1] for i < count.
    uint32_t stride;
    uint32_t length;
    size_t count;
};

template <typename Add>
void build(const Setup& setup, Add&& add) {
    for (size_t i = 0; i < setup.count; ++i) {
        const uint32_t start = static_cast<uint32_t>(i * setup.stride);
        add(start, start + setup.length - 1);
    }
}

// ns per mutation: op(list, index) on a list built with setup, best of the
// rounds; the list is rebuilt (untimed) for every round.
template <typename List, typename Op>
double nsPerMutation(const Setup& setup, size_t ops, uint32_t indexLimit, Op&& op, int rounds = 5) {
    std::mt19937 gen(42);
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        List list;
        build(setup, [&](uint32_t s, uint32_t e) { addTo(list, s, e); });
        const std::vector<uint32_t> indexes = distinctIndexes(ops, indexLimit, gen);
        const auto start = Clock::now();
        for (uint32_t index : indexes) op(list, index);
        best = std::min(best, seconds(start) * 1e9 / static_cast<double>(indexes.size()));
        keep(list);
    }
    return best;
}

template <typename List>
double nsPerAppend(size_t n) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        List list;
        const auto start = Clock::now();
        build(Setup{2, 1, n}, [&](uint32_t s, uint32_t e) { addTo(list, s, e); });
        best = std::min(best, seconds(start) * 1e9 / static_cast<double>(n));
        keep(list);
    }
    return best;
}

template <typename List, typename Query>
double nsPerQuery(size_t n, Query&& query) {
    List list;
    build(Setup{2, 1, n}, [&](uint32_t s, uint32_t e) { addTo(list, s, e); });
    std::mt19937 gen(7);
    std::vector<uint32_t> blocks(1 << 20);
    for (auto& b : blocks) b = static_cast<uint32_t>(gen() % (2 * n));
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        uint64_t sum = 0;
        const auto start = Clock::now();
        for (uint32_t b : blocks) sum += query(list, b);
        best = std::min(best, seconds(start) * 1e9 / static_cast<double>(blocks.size()));
        keep(sum);
    }
    return best;
}

double nsPerMemmove(size_t n) {
    std::vector<uint8_t> buffer(n * 8 + 8, 1);
    const int count = static_cast<int>(std::clamp<size_t>(400000000 / (n * 8), 20, 100000));
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            std::memmove(buffer.data() + (i & 1 ? 0 : 8), buffer.data() + (i & 1 ? 8 : 0), n * 8);
            keep(buffer[0]);
        }
        best = std::min(best, seconds(start) * 1e9 / count);
    }
    return best;
}

// Gap filling: ranges [2i, 2i]; filling block 2i+1 joins two ranges, which
// erases one from the middle of the vector.
double gapFillVector(size_t n) {
    const size_t ops = opsPerRound(n);
    return nsPerMutation<kz::BlockRangeList>(Setup{2, 1, n + ops}, ops, static_cast<uint32_t>(n + ops - 1),
                                             [](kz::BlockRangeList& l, uint32_t i) { l.addRange(2 * i + 1, 2 * i + 1); });
}
double gapFillMap(size_t n) {
    const size_t ops = opsPerRound(n);
    return nsPerMutation<MapIntervalSet>(Setup{2, 1, n + ops}, ops, static_cast<uint32_t>(n + ops - 1),
                                         [](MapIntervalSet& l, uint32_t i) { l.add(2 * i + 1, 2 * i + 1); });
}

void rangeListFigures() {
    const std::vector<size_t> decades = {1000, 10000, 100000, 1000000};
    for (size_t n : decades) {
        const std::string at = "_n" + sizeName(n);
        const size_t ops = opsPerRound(n);
        const uint32_t limit = static_cast<uint32_t>(n);

        print("append" + at, nsPerAppend<kz::BlockRangeList>(n), "ns");
        print("append_map" + at, nsPerAppend<MapIntervalSet>(n), "ns");

        const double fill = gapFillVector(n);
        print("gap_fill" + at, fill, "ns");
        print("gap_fill_map" + at, gapFillMap(n), "ns");

        // [4i, 4i] with a new [4i+2, 4i+2] between two of them.
        print("isolated_insert" + at,
              nsPerMutation<kz::BlockRangeList>(Setup{4, 1, n}, ops, limit,
                                                [](kz::BlockRangeList& l, uint32_t i) { l.addRange(4 * i + 2, 4 * i + 2); }),
              "ns");
        print("isolated_insert_map" + at,
              nsPerMutation<MapIntervalSet>(Setup{4, 1, n}, ops, limit,
                                            [](MapIntervalSet& l, uint32_t i) { l.add(4 * i + 2, 4 * i + 2); }),
              "ns");

        // [4i, 4i+2] split by removing its middle block.
        print("splitting_remove" + at,
              nsPerMutation<kz::BlockRangeList>(
                  Setup{4, 3, n}, ops, limit,
                  [](kz::BlockRangeList& l, uint32_t i) { l.removeRange(kz::BlockRange(4 * i + 1, 4 * i + 1)); }),
              "ns");
        print("splitting_remove_map" + at,
              nsPerMutation<MapIntervalSet>(Setup{4, 3, n}, ops, limit,
                                            [](MapIntervalSet& l, uint32_t i) { l.remove(4 * i + 1, 4 * i + 1); }),
              "ns");

        print("has_block" + at,
              nsPerQuery<kz::BlockRangeList>(n, [](const kz::BlockRangeList& l, uint32_t b) { return l.hasBlock(b); }), "ns");
        print("has_block_map" + at,
              nsPerQuery<MapIntervalSet>(n, [](const MapIntervalSet& l, uint32_t b) { return l.has(b); }), "ns");
        print("next_missing_block" + at,
              nsPerQuery<kz::BlockRangeList>(n, [](const kz::BlockRangeList& l, uint32_t b) { return l.nextMissingBlock(b); }),
              "ns");
        print("next_missing_block_map" + at,
              nsPerQuery<MapIntervalSet>(n, [](const MapIntervalSet& l, uint32_t b) { return l.nextMissing(b); }), "ns");

        print("memmove_n_x_8_bytes" + at, nsPerMemmove(n), "ns");
        // The receiver of a lossy link fills thousands of gaps a second.
        print("gap_fill_cpu_at_50k_per_s" + at, 50000.0 * fill / 1e9 * 100.0, "%");
    }

    // Where the vector's tail moves start to cost more than the map's node
    // work: the first n of a finer sweep at which gap filling is slower.
    size_t crossing = 0;
    for (size_t n : {1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 2000000, 4000000}) {
        if (gapFillVector(n) > gapFillMap(n)) {
            crossing = n;
            break;
        }
    }
    if (crossing) print("gap_fill_loses_to_map_at", static_cast<double>(crossing), "ranges");
    else print("gap_fill_loses_to_map_at_more_than", 4000000.0, "ranges");
}

// One acknowledgement datagram (146 ranges) applied to the sender's list of
// acknowledged blocks: one addRange per range, as the sender does, against
// sorting the datagram's ranges and rebuilding the list in one ordered pass.
void batchingFigures() {
    constexpr size_t kPerDatagram = 146;
    for (size_t n : {10000, 100000, 1000000}) {
        const std::string at = "_n" + sizeName(n);
        std::mt19937 gen(3);
        // Ranges [2i, 2i]; "fills" close gaps, "repeats" are already held.
        struct Scenario {
            const char* name;
            bool fills;
        };
        for (const Scenario scenario : {Scenario{"fills", true}, Scenario{"repeats", false}}) {
            double oneByOne = 1e30, batched = 1e30;
            for (int round = 0; round < 5; ++round) {
                std::vector<kz::BlockRange> datagram;
                for (uint32_t i : distinctIndexes(kPerDatagram, static_cast<uint32_t>(n - 1), gen)) {
                    const uint32_t block = scenario.fills ? 2 * i + 1 : 2 * i;
                    datagram.emplace_back(block, block);
                }
                kz::BlockRangeList a, b;
                build(Setup{2, 1, n}, [&](uint32_t s, uint32_t e) {
                    a.addRange(s, e);
                    b.addRange(s, e);
                });

                auto start = Clock::now();
                for (const kz::BlockRange& r : datagram) a.addRange(r);
                oneByOne = std::min(oneByOne, seconds(start) * 1e6);

                start = Clock::now();
                std::vector<kz::BlockRange> sorted = datagram;
                std::sort(sorted.begin(), sorted.end(),
                          [](const kz::BlockRange& x, const kz::BlockRange& y) { return x.startBlock < y.startBlock; });
                kz::BlockRangeList merged;
                const auto& held = b.getRanges();
                size_t i = 0, j = 0;
                while (i < held.size() || j < sorted.size()) {
                    const bool takeHeld = j == sorted.size() || (i < held.size() && held[i].startBlock <= sorted[j].startBlock);
                    merged.addRange(takeHeld ? held[i++] : sorted[j++]); // in order: append or extend
                }
                b.swap(merged);
                batched = std::min(batched, seconds(start) * 1e6);
                if (a.getRanges() != b.getRanges()) std::abort();
            }
            print(std::string("ack_datagram_one_by_one_") + scenario.name + at, oneByOne, "us");
            print(std::string("ack_datagram_batched_") + scenario.name + at, batched, "us");
        }
    }
}

// mergeRangeList of k ranges into an LRU list of n, then 100 acknowledgement
// walks of 146 ranges each followed by their 146 touches.
void lruFigures() {
    constexpr int kWalks = 100;
    constexpr int kPerWalk = 146;
    for (size_t n : {1000, 10000, 100000}) {
        for (size_t k : {10, 1000, 20000}) {
            const std::string at = "_n" + sizeName(n) + "_k" + sizeName(k);
            kz::BlockRangeList base;
            build(Setup{8, 4, n}, [&](uint32_t s, uint32_t e) { base.addRange(s, e); });
            std::mt19937 gen(static_cast<uint32_t>(n + k));
            kz::BlockRangeList incoming;
            while (incoming.getRanges().size() < k) {
                const uint32_t start = static_cast<uint32_t>(gen() % (8 * n + 8 * k));
                incoming.addRange(start, start + static_cast<uint32_t>(gen() % 3));
            }
            auto walks = [&](kz::LRUBlockRangeList& list) {
                uint64_t sum = 0;
                for (int w = 0; w < kWalks; ++w) {
                    int packed = 0;
                    for (auto it = list.LRUBegin(); it != list.LRUEnd() && packed < kPerWalk; ++it, ++packed)
                        sum += it->startBlock + it.level();
                    for (int t = 0; t < packed; ++t) list.touchLRUHead();
                }
                keep(sum);
            };

            double merge = 1e30, mergeOnly = 1e30, oneByOne = 1e30;
            std::vector<kz::BlockRange> check;
            for (int round = 0; round < 5; ++round) {
                kz::LRUBlockRangeList list;
                list.assignFromRangeList(base, 2);
                auto start = Clock::now();
                list.mergeRangeList(incoming);
                mergeOnly = std::min(mergeOnly, seconds(start) * 1e6);
                walks(list);
                merge = std::min(merge, seconds(start) * 1e6);
                check.assign(list.getRanges().begin(), list.getRanges().end());

                kz::LRUBlockRangeList single;
                single.assignFromRangeList(base, 2);
                start = Clock::now();
                for (const kz::BlockRange& r : incoming.getRanges()) single.addRange(r);
                walks(single);
                oneByOne = std::min(oneByOne, seconds(start) * 1e6);
                if (!std::equal(check.begin(), check.end(), single.getRanges().begin(), single.getRanges().end()))
                    std::abort();
            }
            print("lru_merge_round" + at, merge, "us");
            print("lru_merge_only" + at, mergeOnly, "us");
            print("lru_merge_only_per_n_plus_k" + at, mergeOnly * 1000.0 / static_cast<double>(n + k), "ns");
            print("lru_addrange_round" + at, oneByOne, "us");
        }
    }
}

void hashFigures() {
    const size_t size = 64u << 20;
    std::vector<uint8_t> data(size);
    std::mt19937 gen(9);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t word = gen();
        std::memcpy(data.data() + i, &word, 4);
    }
    const uint32_t blocks = static_cast<uint32_t>(size / 256);
    double perBlock = 1e30, whole = 1e30;
    for (int round = 0; round < 5; ++round) {
        kz::BlockStreamHash hash;
        auto start = Clock::now();
        for (uint32_t b = 0; b < blocks; ++b) hash.update(b, data.data() + size_t{b} * 256, 256);
        keep(hash);
        perBlock = std::min(perBlock, seconds(start));

        start = Clock::now();
        CryptoPP::CRC32C crc;
        crc.Update(data.data(), size);
        uint8_t digest[4];
        crc.Final(digest);
        keep(digest);
        whole = std::min(whole, seconds(start));
    }
    const double mb = static_cast<double>(size) / 1e6;
    print("hash_update_256", perBlock * 1e9 / blocks, "ns/block");
    print("hash_update_256_throughput", mb / perBlock, "MB/s");
    print("crc32c_whole_64MiB_throughput", mb / whole, "MB/s");
}

} // namespace

int main() {
    rangeListFigures();
    batchingFigures();
    lruFigures();
    hashFigures();
    return 0;
}
