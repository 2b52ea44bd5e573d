// Whole transfers out of and into a bucket: two transfer_server processes
// on loopback. S3 -> local: server A lists a prefix of a moto bucket and
// sends its objects (read through the object-storage download cache) to
// server B, which writes local files. Local -> S3: A sends those files to
// B, which uploads them into the bucket. Baselines: the same files local ->
// local between the same programs, and boto3 downloading and uploading the
// same objects (16 threads, as the server's 16 connections), in the same
// run, against the same moto server (moto bounds both: it reads a whole
// object for every ranged GET). Needs root (a private /etc with the
// receiving account, see tests/support/EtcSandbox).
//
//   bench_s3transfer_bench [--full] [--large-mib N] [--medium-count N] [--small-count N]
//       [--fixed-rate-mbit R] [--keep-logs DIR]
//       defaults (a run of a few minutes): one object of 64 MiB, 8 objects
//       of 16 MiB, 1000 objects of 64 KiB; --full: 1024 MiB, 64 and 10000.
//       --fixed-rate-mbit: every transfer at that rate with the rate
//       controller off, so that its ramp from the start rate (the same for
//       every row) does not hide what S3 adds; the rows then also give the
//       ratio of each S3 row to its disk-to-disk row.
//       --keep-logs: the servers' logs and stats files of every run are
//       copied into DIR (for a timeline of the S3 requests).
//
// Per case: MB/s from "create" to the transfer's completion, peak RSS of
// the sending server (VmHWM) and, when its log shows it, the cache's
// high-water mark; then the received files sent again from local disk
// between the same programs (the transfer's own cost, without S3), and into
// the bucket (peak RSS of the receiving server). Every received file and
// uploaded object is compared with the expected bytes. For every transfer
// the sending server's rate controller and the goodput over time (from its
// stats file), and the requests in flight on the "S3 comm" pool of the side
// that talks to the bucket (GETs of the sender, parts of the receiver),
// sampled from /proc.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/BusyThreads.h"
#include "server/runtime/atrest.h"
#include "server/transfer/transferstate.h"
#include "server/transport/qivsocketsecure.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransferServerProcess.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;
using tw::test::EtcSandbox;
using tw::test::MotoServer;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kPassword = "S3-Bench-Pw-5";
constexpr const char* kBucket = "twbench";
// The destination's rate: far above what loopback and moto give, so that
// neither transfer is held to the default rate.
constexpr uint64_t kRateKbps = 4000000;

void report(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// One transfer_server process; its input closed, it ends on its own, and
// it is killed when that takes more than 10 s.
class Server : public tw::test::TransferServerProcess {
public:
    ~Server() { stop(); }
    void stop() {
        if (!finish(10000)) kill();
    }
};

// The progress state of the one transfer that "list" reports; -1 when the
// answer lists none or several.
int progressOfOnlyTransfer(const std::string& answer) {
    std::istringstream in(answer);
    std::string word, entry;
    in >> word;
    if (word != "ok" || !(in >> entry) || (in >> word)) return -1;
    std::replace(entry.begin(), entry.end(), '/', ' ');
    std::istringstream fields(entry);
    std::string destinationId, transferId;
    int progress = -1;
    fields >> destinationId >> transferId >> progress;
    return progress;
}

// Whether the file holds object n: the seed repeated from an offset of its
// own (python3 builds the same bytes from the same seed file). Compared a
// piece at a time, so that a large object never sits in memory twice.
bool holdsObject(const fs::path& file, const std::string& seed, uint32_t n, uint64_t size) {
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) return false;
    std::string piece(seed.size(), '\0');
    uint64_t at = (uint64_t{n} * 4097) % seed.size();
    for (uint64_t done = 0; done < size;) {
        const uint64_t k = std::min<uint64_t>(size - done, seed.size() - at);
        if (!in.read(&piece[0], static_cast<std::streamsize>(k)) ||
            std::memcmp(piece.data(), seed.data() + at, k) != 0)
            return false;
        done += k;
        at = 0;
    }
    return in.peek() == std::char_traits<char>::eof();
}

const char* const kPythonData =
    "import time, resource, os, concurrent.futures\n"
    "from boto3.s3.transfer import TransferConfig\n"
    "def data(n, size):\n"
    "    s = (n * 4097) % len(seed)\n"
    "    return (seed * (size // len(seed) + 2))[s:s + size]\n";

struct Case {
    std::string name;
    std::string prefix;
    uint32_t count;
    uint64_t size;
};

// A python3 snippet must end within MotoServer's time-out (two minutes):
// work on many objects goes in batches, "range(first, last)" each.
constexpr uint32_t kBatch = 1000;

std::string batchRange(uint32_t first, const Case& c) {
    return "range(" + std::to_string(first) + ", " + std::to_string(std::min(c.count, first + kBatch)) + ")";
}

// Runs a timed boto3 snippet (printing "T <seconds>" and "R <peak RSS MiB>")
// for every batch: the seconds added, the largest RSS; empty on failure.
std::vector<double> timedBatches(const MotoServer& moto, const Case& c,
                                 const std::function<std::string(const std::string& range)>& snippet) {
    std::vector<double> total{0, 0};
    for (uint32_t first = 0; first < c.count; first += kBatch) {
        std::string text;
        if (moto.python(snippet(batchRange(first, c)), &text) != 0) {
            std::fprintf(stderr, "boto3 run failed: %s\n", text.c_str());
            return std::vector<double>{};
        }
        const size_t t = text.find("T "), r = text.find("R ");
        if (t == std::string::npos || r == std::string::npos) return std::vector<double>{};
        total[0] += std::atof(text.c_str() + t + 2);
        total[1] = std::max(total[1], std::atof(text.c_str() + r + 2));
    }
    return total;
}

struct Options {
    uint64_t largeMiB = 64;
    uint32_t mediumCount = 8;
    uint32_t smallCount = 1000;
    uint64_t fixedRateMbit = 0; // 0: the rate controller runs
    std::string keepLogs;
};

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--full") {
            o->largeMiB = 1024;
            o->mediumCount = 64;
            o->smallCount = 10000;
        } else if (arg == "--large-mib" && hasValue) {
            o->largeMiB = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--medium-count" && hasValue) {
            o->mediumCount = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--small-count" && hasValue) {
            o->smallCount = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--fixed-rate-mbit" && hasValue) {
            o->fixedRateMbit = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--keep-logs" && hasValue) {
            o->keepLogs = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--full] [--large-mib N] [--medium-count N] [--small-count N] "
                         "[--fixed-rate-mbit R] [--keep-logs DIR]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

// The last "File cache high water mark N bytes." of a log, in chunks; -1
// when the log has none.
double highWaterChunks(const fs::path& log) {
    const std::string text = tw::bench::readWhole(log.string());
    const std::string marker = "File cache high water mark ";
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return -1;
    return static_cast<double>(std::strtoull(text.c_str() + at + marker.size(), nullptr, 10)) / 5242880.0;
}

// The sending server's stats file: one "sample <us> <acked> <blocks> <sent>
// <retransmitted> <bytes> <rate bytes/s> <rtt ms> <state>" line per 100 ms.
struct Sample {
    double seconds;
    double ackedBytes;
    double rateBytesPerSec; // the rate controller's send rate
};

std::vector<Sample> readSamples(const fs::path& stats) {
    std::vector<Sample> out;
    std::ifstream in(stats.string());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        unsigned long long us = 0, acked = 0, blocks = 0, sent = 0, retransmitted = 0, bytes = 0;
        double rate = 0;
        if (!(words >> word) || word != "sample") continue;
        if (words >> us >> acked >> blocks >> sent >> retransmitted >> bytes >> rate)
            out.push_back({double(us) / 1e6, double(acked) * 256.0, rate});
    }
    return out;
}

// The controller's rate and the goodput over the run, and when the rate
// first reached 100 Mbit/s: what holds a transfer through transfer_server
// back when neither S3 nor the disk does.
void reportController(const std::string& prefix, const std::vector<Sample>& samples) {
    if (samples.empty()) return;
    double peak = 0, at100 = -1;
    for (const Sample& s : samples) {
        peak = std::max(peak, s.rateBytesPerSec);
        if (at100 < 0 && s.rateBytesPerSec * 8 >= 100e6) at100 = s.seconds;
    }
    report(prefix + "_controller_peak_rate", peak * 8 / 1e6, "Mbit/s");
    if (at100 >= 0)
        report(prefix + "_controller_seconds_to_100mbit", at100, "s");
    else
        std::printf("%s_controller_seconds_to_100mbit: never s\n", prefix.c_str());
    // One point a second for the first 30 s, then every 5 s: "t:rate/goodput".
    std::string series;
    double next = 1, previousAt = 0, previousAcked = 0;
    for (const Sample& s : samples) {
        if (s.seconds < next) continue;
        char point[64];
        const double goodput = (s.ackedBytes - previousAcked) * 8 / 1e6 / std::max(1e-3, s.seconds - previousAt);
        std::snprintf(point, sizeof point, " %.0f:%.1f/%.1f", s.seconds, s.rateBytesPerSec * 8 / 1e6, goodput);
        series += point;
        previousAt = s.seconds;
        previousAcked = s.ackedBytes;
        next = s.seconds < 30 ? std::floor(s.seconds) + 1 : std::floor(s.seconds) + 5;
    }
    std::printf("# %s over time (s:controller Mbit/s/goodput Mbit/s):%s\n", prefix.c_str(), series.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) return 2;
    // Before any thread: the private /etc and mount namespace.
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    const EtcSandbox::Account account = EtcSandbox::addUser("tws3bench", kPassword);
    std::string privateKey, publicKey;
    if (!kz::SecureSocket::generatePersistentKeys(privateKey, publicKey)) {
        std::printf("skipped: no key pair\n");
        return 0;
    }
    const std::string secret = kz::generateAtRestSecret();

    tw::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755); // the receiving account walks down to its target
    dir.write("private.key", privateKey, 0600);
    dir.write("public.key", publicKey, 0600);
    dir.write("s3.credentials", std::string(MotoServer::kAccessKey) + "\n" + MotoServer::kSecretKey + "\n", 0600);
    std::string seed(kMiB, '\0');
    std::mt19937_64 random(20261214);
    for (char& c : seed) c = static_cast<char>(random());
    const fs::path seedFile = dir.write("seed", seed, 0644);

    MotoServer moto;
    if (!moto.ok() || !moto.makeBucket(kBucket)) {
        std::fprintf(stderr, "moto server did not start\n");
        return 1;
    }
    auto config = [&](const std::string& name) {
        const std::string text = "{\"stateDir\":\"" + (dir.path() / name).string() + "\",\"atRestSecret\":\"" +
                                 secret + "\",\"privateKeyFile\":\"" + (dir.path() / "private.key").string() +
                                 "\",\"publicKeyFile\":\"" + (dir.path() / "public.key").string() +
                                 "\",\"user\":\"" + account.name + "\",\"password\":\"" + kPassword +
                                 "\",\"port\":0,\"s3Buckets\":[\"" + kBucket + "\"],\"s3Endpoint\":\"" +
                                 moto.hostPort() + "\",\"s3CredentialsFile\":\"" +
                                 (dir.path() / "s3.credentials").string() + "\",\"statsFile\":\"" +
                                 (dir.path() / (name + ".stats")).string() + "\",\"statsIntervalMs\":100}";
        return dir.write(name + ".json", text, 0600);
    };
    std::printf("# sizes: large %llu MiB, medium %u x 16 MiB, small %u x 64 KiB\n",
                static_cast<unsigned long long>(o.largeMiB), o.mediumCount, o.smallCount);
    std::fflush(stdout);

    std::vector<Case> cases;
    if (o.largeMiB > 0) cases.push_back({"large", "large/", 1, o.largeMiB * kMiB});
    if (o.mediumCount > 0) cases.push_back({"medium", "medium/", o.mediumCount, 16 * kMiB});
    if (o.smallCount > 0) cases.push_back({"small", "small/", o.smallCount, 64 * 1024});

    const std::string header = std::string(kPythonData) + "seed = open(" + tw::test::pyStr(seedFile.string()) +
                               ", 'rb').read()\n";
    int round = 0;
    for (const Case& c : cases) {
        const double megabytes = static_cast<double>(c.count * c.size) / 1e6;
        for (uint32_t first = 0; first < c.count; first += kBatch) {
            std::string out;
            if (moto.python(header + "def put(n):\n    s3.put_object(Bucket='" + kBucket + "', Key='" + c.prefix +
                                "%06d' % n, Body=data(n, " + std::to_string(c.size) +
                                "))\n"
                                "with concurrent.futures.ThreadPoolExecutor(16) as pool:\n"
                                "    list(pool.map(put, " + batchRange(first, c) + "))\n",
                            &out) != 0) {
                std::fprintf(stderr, "storing %s failed: %s\n", c.name.c_str(), out.c_str());
                return 1;
            }
        }

        // The transfer out of the bucket, then the same files from local
        // disk between the same programs: the transfer's own cost without S3.
        struct Run {
            double seconds = 0;
            double rss = 0;
            double receiverRss = 0;
            bool complete = false;
            std::string answer;
            fs::path log;
            fs::path stats;
            // Requests in flight on the "S3 comm" pool of the side that
            // talks to the bucket (the sender's GETs, the receiver's parts).
            uint32_t s3Max = 0, s3Threads = 0;
            double s3Mean = 0, s3MeanWhileBusy = 0;
            std::vector<uint32_t> s3BySecond;
        };
        // destination: a local directory, or "<bucket>:/<prefix>".
        auto transfer = [&](const std::string& source, const std::string& destination) {
            Run run;
            ++round;
            const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
            run.log = dir.path() / (a + ".log");
            run.stats = dir.path() / (a + ".stats");
            if (destination.rfind("/", 0) == 0) {
                fs::create_directories(destination);
                ::chown(destination.c_str(), account.uid, account.gid);
            }
            Server receiver, sender;
            if (!receiver.start(config(b), dir.path() / (b + ".log")) || !sender.start(config(a), run.log)) {
                run.answer = "servers did not start";
                return run;
            }
            const bool upload = destination.rfind("/", 0) != 0;
            tw::bench::BusyThreads s3Busy(upload ? receiver.pid() : sender.pid(), "S3 comm");
            const std::string dest = sender.ask("destination 127.0.0.1 " + std::to_string(receiver.port) + " " + std::to_string(kRateKbps));
            std::string fixed = "ok";
            if (o.fixedRateMbit > 0 && dest.rfind("ok ", 0) == 0)
                fixed = sender.ask("fixrate " + dest.substr(3) + " " + std::to_string(o.fixedRateMbit * 1000));
            const auto start = Clock::now();
            run.answer = dest.rfind("ok ", 0) != 0 ? dest
                         : fixed != "ok"            ? "fixrate: " + fixed
                                                    : sender.ask("create " + dest.substr(3) + " " + source + " " +
                                                                 destination);
            int progress = -1;
            if (run.answer.rfind("ok ", 0) == 0) {
                tw::test::waitFor(
                    [&] {
                        progress = progressOfOnlyTransfer(sender.ask("list"));
                        return progress == static_cast<int>(kz::TransferComplete) ||
                               progress == static_cast<int>(kz::TransferError);
                    },
                    1800000);
            }
            run.seconds = secondsSince(start);
            s3Busy.stop();
            run.s3Max = s3Busy.max();
            run.s3Threads = s3Busy.threads();
            run.s3Mean = s3Busy.mean();
            run.s3MeanWhileBusy = s3Busy.meanWhileBusy();
            run.s3BySecond = s3Busy.maxBySecond();
            run.rss = sender.peakRssMb();
            run.receiverRss = receiver.peakRssMb();
            run.complete = progress == static_cast<int>(kz::TransferComplete);
            if (!o.keepLogs.empty()) {
                sender.stop();
                receiver.stop();
                fs::create_directories(o.keepLogs);
                for (const std::string& name : {a + ".log", b + ".log", a + ".stats", b + ".stats"}) {
                    boost::system::error_code ignored;
                    fs::copy_file(dir.path() / name, fs::path(o.keepLogs) / (c.name + "-" + name),
                                  fs::copy_options::overwrite_existing, ignored);
                }
            }
            return run;
        };
        auto intact = [&](const fs::path& destination) {
            for (uint32_t n = 0; n < c.count; ++n) {
                char name[32];
                std::snprintf(name, sizeof name, "%06u", n);
                if (!holdsObject(destination / name, seed, n, c.size)) {
                    std::fprintf(stderr, "%s/%s differs\n", destination.c_str(), name);
                    return false;
                }
            }
            return true;
        };
        const fs::path fromBucket = dir.path() / ("dst-" + c.name);
        const Run s3run = transfer(std::string("s3://") + kBucket + "/" + c.prefix, fromBucket.string());
        if (s3run.complete && intact(fromBucket)) {
            report("s3_transfer_" + c.name + "_to_local", megabytes / s3run.seconds, "MB/s");
            report("s3_transfer_" + c.name + "_sender_peak_rss", s3run.rss, "MiB");
            const double chunks = highWaterChunks(s3run.log);
            if (chunks >= 0) report("s3_transfer_" + c.name + "_sender_chunk_high_water", chunks, "chunks");
            report("s3_transfer_" + c.name + "_gets_in_flight_max", s3run.s3Max, "requests");
            report("s3_transfer_" + c.name + "_gets_in_flight_mean", s3run.s3Mean, "requests");
            reportController("s3_transfer_" + c.name + "_to_local", readSamples(s3run.stats));
            report("s3_transfer_" + c.name + "_to_local_seconds", s3run.seconds, "s");
            const fs::path fromDisk = dir.path() / ("dst2-" + c.name);
            const Run local = transfer(fromBucket.string(), fromDisk.string());
            double localSeconds = 0;
            if (local.complete && intact(fromDisk)) {
                localSeconds = local.seconds;
                report("local_transfer_" + c.name + "_to_local", megabytes / local.seconds, "MB/s");
                report("local_transfer_" + c.name + "_to_local_seconds", local.seconds, "s");
                // What reading from the bucket adds to the same transfer
                // from disk (1.2: a fifth more).
                report("s3_transfer_" + c.name + "_to_local_over_disk", s3run.seconds / local.seconds, "x");
                report("local_transfer_" + c.name + "_sender_peak_rss", local.rss, "MiB");
                reportController("local_transfer_" + c.name + "_to_local", readSamples(local.stats));
            } else {
                std::printf("local_transfer_%s_to_local: failed (%s)\n", c.name.c_str(), local.answer.c_str());
            }
            fs::remove_all(fromDisk);

            // The same files from local disk into the bucket; boto3 checks
            // every object.
            const std::string upPrefix = "up-" + c.prefix;
            const Run up = transfer(fromBucket.string(), std::string(kBucket) + ":/" + upPrefix);
            std::string checked;
            bool stored = up.complete;
            for (uint32_t first = 0; stored && first < c.count; first += kBatch)
                stored = moto.python(header + "import hashlib\n"
                                              "for n in " + batchRange(first, c) + ":\n"
                                              "    got = s3.get_object(Bucket='" + kBucket + "', Key='" + upPrefix +
                                              "%06d' % n)['Body'].read()\n"
                                              "    assert hashlib.md5(got).digest() == hashlib.md5(data(n, " +
                                              std::to_string(c.size) + ")).digest(), n\n",
                                     &checked) == 0;
            if (stored) {
                report("local_transfer_" + c.name + "_to_s3", megabytes / up.seconds, "MB/s");
                report("local_transfer_" + c.name + "_to_s3_seconds", up.seconds, "s");
                if (localSeconds > 0)
                    report("local_transfer_" + c.name + "_to_s3_over_disk", up.seconds / localSeconds, "x");
                report("local_transfer_" + c.name + "_to_s3_receiver_peak_rss", up.receiverRss, "MiB");
                report("local_transfer_" + c.name + "_to_s3_parts_in_flight_max", up.s3Max, "requests");
                report("local_transfer_" + c.name + "_to_s3_parts_in_flight_mean", up.s3Mean, "requests");
                report("local_transfer_" + c.name + "_to_s3_parts_in_flight_mean_while_busy", up.s3MeanWhileBusy,
                       "requests");
                reportController("local_transfer_" + c.name + "_to_s3", readSamples(up.stats));
                std::string series;
                for (size_t second = 0; second < up.s3BySecond.size(); ++second)
                    series += " " + std::to_string(second) + ":" + std::to_string(up.s3BySecond[second]);
                std::printf("# local_transfer_%s_to_s3 parts in flight (s:max):%s\n", c.name.c_str(),
                            series.c_str());
            } else {
                std::printf("local_transfer_%s_to_s3: failed (%s) %s\n", c.name.c_str(), up.answer.c_str(),
                            checked.c_str());
            }

            // boto3 from the same local files into the bucket.
            const std::vector<double> upBaseline = tw::bench::inChild([&] {
                return timedBatches(moto, c, [&](const std::string& range) {
                    return header +
                    "s3 = boto3.client('s3', config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': "
                    "1}, max_pool_connections=16), **_kw)\n"
                    "tc = TransferConfig(multipart_threshold=5242880, multipart_chunksize=5242880, "
                    "max_concurrency=16)\n"
                    "t0 = time.perf_counter()\n"
                    "def put(n):\n"
                    "    s3.upload_file(os.path.join(" + tw::test::pyStr(fromBucket.string()) +
                    ", '%06d' % n), '" + kBucket + "', 'up-boto3-" + c.prefix + "%06d' % n, Config=tc)\n"
                    "with concurrent.futures.ThreadPoolExecutor(16) as pool:\n"
                    "    list(pool.map(put, " + range + "))\n"
                    "print('T', time.perf_counter() - t0)\n"
                    "print('R', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)\n";
                });
            });
            if (upBaseline.size() == 2 && upBaseline[0] > 0) {
                report("s3_boto3_" + c.name + "_from_local", megabytes / upBaseline[0], "MB/s");
                report("s3_boto3_" + c.name + "_from_local_peak_rss", upBaseline[1], "MiB");
            }
        } else {
            std::printf("s3_transfer_%s_to_local: failed (%s)\n", c.name.c_str(), s3run.answer.c_str());
        }
        fs::remove_all(fromBucket);

        // boto3 into local files, in a python3 of its own.
        const fs::path local = dir.path() / ("boto3-" + c.name);
        fs::create_directories(local);
        const std::vector<double> baseline = tw::bench::inChild([&] {
            return timedBatches(moto, c, [&](const std::string& range) {
                return header +
                "s3 = boto3.client('s3', config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}, "
                "max_pool_connections=16), **_kw)\n"
                "tc = TransferConfig(max_concurrency=16)\n"
                "t0 = time.perf_counter()\n"
                "def get(n):\n"
                "    k = '" + c.prefix + "%06d' % n\n"
                "    s3.download_file('" + kBucket + "', k, os.path.join(" + tw::test::pyStr(local.string()) +
                ", '%06d' % n), Config=tc)\n"
                "with concurrent.futures.ThreadPoolExecutor(16) as pool:\n"
                "    list(pool.map(get, " + range + "))\n"
                "print('T', time.perf_counter() - t0)\n"
                "print('R', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)\n";
            });
        });
        if (baseline.size() == 2 && baseline[0] > 0) {
            report("s3_boto3_" + c.name + "_to_local", megabytes / baseline[0], "MB/s");
            report("s3_boto3_" + c.name + "_peak_rss", baseline[1], "MiB");
        }
        fs::remove_all(local);
        // Frees moto's memory before the next case.
        moto.reset();
        moto.makeBucket(kBucket);
    }
    return 0;
}
