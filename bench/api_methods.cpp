// The transfer methods of a whole server (`tidewheel server`) over loopback
// TLS, with real logins:
//   - "send.getTransfer" round trips per second and their 50th and 99th
//     percentile on 1 and 8 connections, "echo" on the same connections as
//     the floor;
//   - "send.getTransfers" over the stored transfers: time of one answer and
//     its bytes on the wire, plain and with "compressResponse", and whether
//     it fits one WebSocket message;
//   - "send.createTransfer" on a manifest of many small files: the scan
//     ("send.createManifest" until "send.waitForManifest" answers) and the
//     creation itself.
//
//   - with --wan PATH (the emulated WAN script, ../shared/bench/wan): one
//     file sent through the API between two servers, A in namespace twA and
//     B in twB, over the link "up 1000 100 1": destination with B's public
//     key, manifest, transfer as B's receiving account, wait; the goodput.
//
//   bench_api_methods [--transfers N] [--files N] [--wan PATH] [--wan-mib N]
//       defaults: 10000 transfers, 10000 files, no WAN, 512 MiB.
//
// The stored transfers are made in this process on the server's state
// directory between two starts (see StoredTransfers.h), owned by the
// benchmark's account. Needs root: it runs in a private copy of /etc where
// it makes that account.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/StoredTransfers.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Socket.h"
#include "server/api/apiserver.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::Exchange;
using tw::bench::secondsSince;
using tw::test::ApiServerProcess;

// The benchmark's own account, made in the private /etc; the stored transfers, the tree's files
// and every TLS and raw login below use it.
const char kUser[] = "twbenchmethods";
const char kPassword[] = "bench-Methods-pw1";
// A second account, made only by the WAN run, as which B writes the received file; its password
// travels in the createTransfer request.
const char kRecvUser[] = "twbenchmrecv";
const char kRecvPassword[] = "bench-Recv-pw1";
// How long each round-trip figure from measureRoundTrips runs, for every connection count.
constexpr double kRunSeconds = 2.0;

// Builds one request's JSON text, with parameters pasted in as they are, so they must already be
// valid JSON; empty parameters leave the key out, e.g. request("getServerInfo", "") gives
// {"request":"getServerInfo","apiVersion":42}, and compress adds "compressResponse":true before
// the parameters.
std::string request(const std::string& method, const std::string& parameters, bool compress = false) {
    std::string text = R"({"request":")" + method + R"(","apiVersion":42)";
    if (compress) text += R"(,"compressResponse":true)";
    if (!parameters.empty()) text += R"(,"parameters":)" + parameters;
    return text + "}";
}

// The answer parsed; Undefined document when it is not JSON.
struct Parsed {
    // Held through a shared_ptr so that copies of a Parsed share one reader, and the nodes handed
    // out by returned() keep their document.
    std::shared_ptr<q7::JsonReader> reader = std::make_shared<q7::JsonReader>(false);
    bool ok = false;
    explicit Parsed(const std::string& text) {
        // ok is true only when the text loads as JSON and its "success" member is true; callers
        // test ok before reading returned().
        ok = reader->loadString(text, q7::JsonReader::Silent) && reader->document()["success"].boolValue();
    }
    // The answer's "return" member: a list for send.getTransfers, an object with ids for the
    // create calls.
    const q7::JsonNode& returned() const { return reader->document()["return"]; }
};

// A TLS connection from 127.0.0.2, logged in as the benchmark's account.
Exchange tlsClient(const kz::NetAddress& server) {
    auto client = std::make_shared<tw::bench::Client>();
    // A failed connect or login yields an empty Exchange, so every caller tests it with ! before
    // use; the lambda keeps the client alive by holding its shared_ptr.
    if (!client->connect(server, true, true)) return Exchange();
    Exchange exchange = [client](const std::string& text, std::string* answer) {
        return client->exchange(text, answer);
    };
    return tw::bench::logIn(exchange, kUser, kPassword) ? exchange : Exchange();
}

// One exchange on a plain connection from 127.0.0.1, read raw: the bytes of
// the answer's packet on the wire (header included), heartbeats skipped.
bool wireExchange(kz::TCPSocket& socket, const std::string& text, std::string* payload, size_t* wireBytes) {
    // Eleven bytes because snprintf writes a terminating NUL; only the first ten, "TW" and eight
    // hex digits of the length, are sent, e.g. a 60-byte request gets the header TW0000003c.
    char header[11];
    std::snprintf(header, sizeof header, "TW%8.8zx", text.size());
    if (!socket.sendAll(header, 10) || !socket.sendAll(text.data(), text.size())) return false;
    for (;;) {
        char in[10];
        if (!socket.recvAll(in, 10)) return false;
        // The length is read as hex from the eight bytes after the two-letter prefix, whatever
        // that prefix is.
        const size_t length = std::stoul(std::string(in + 2, 8), nullptr, 16);
        std::string body(length, '\0');
        // A zero-length packet reads nothing more and goes on with an empty body.
        if (length && !socket.recvAll(body.data(), length)) return false;
        // Heartbeats are dropped and the loop reads the next packet, so heartbeats never count
        // toward wireBytes.
        if (std::string(in, 2) == "TW" && body == kz::tidewheel::kHeartbeatMessage) continue;
        *wireBytes = 10 + length;
        // A packet headed "TZ" is counted on the wire but its body is not handed back: payload is
        // cleared, so callers get only wireBytes from it.
        if (std::string(in, 2) == "TZ") {
            // The answer is only measured here, not read.
            payload->clear();
            return true;
        }
        *payload = body;
        return true;
    }
}

// Takes its values by copy so sorting leaves the caller's vector alone; with an even count it
// picks the upper middle value, e.g. {4, 1, 3, 2} gives 3, and an empty vector gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Both starts in main pass the same state directory and receive port, so the second start finds
// what the first one and storeTransfers left there.
bool startServer(ApiServerProcess& server, const fs::path& dir, const fs::path& state, uint16_t recvPort) {
    fs::create_directories(state);
    if (!server.start({"--api-port", "0", "--persistent-state-dir", state.string(), "--recv-port", std::to_string(recvPort),
                       "--log-level", "3"},
                      (dir / "server.log").string()) ||
        !server.waitReady(600000)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
        return false;
    }
    return true;
}

// A tree of small files readable by the account.
bool makeTree(const fs::path& root, int files, uid_t uid, gid_t gid) {
    // 500 files per directory: 10,000 files give d0 to d19, each directory made and handed to the
    // account just before its first file.
    const int perDir = 500;
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / perDir));
        if (i % perDir == 0) {
            fs::create_directories(dir);
            if (::chown(dir.c_str(), uid, gid) != 0) return false;
        }
        const fs::path file = dir / ("f" + std::to_string(i));
        // Each file holds 100 bytes of one letter, cycling a to z with the file's number.
        tw::bench::writeWhole(file.string(), std::string(100, char('a' + i % 26)));
        if (::chown(file.c_str(), uid, gid) != 0) return false;
    }
    // The root itself comes into being only through its first subdirectory, so with files of 0 it
    // does not exist, this chown fails and the function returns false.
    return ::chown(root.c_str(), uid, gid) == 0;
}


// Runs fn on this thread inside the network namespace: sockets made there
// stay there after the thread goes back.
bool inNetns(const std::string& name, const std::function<bool()>& fn) {
    // The thread's own namespace is opened first so it can return to it; /proc/thread-self names
    // this thread's namespace, which setns changes for this thread alone.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // If either namespace cannot be opened or entered, fn never runs and false comes back.
    bool ok = own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (ok) {
        ok = fn();
        // The process aborts rather than go on with this thread left in the other namespace, where
        // every later socket would be made.
        if (::setns(own, CLONE_NEWNET) != 0) std::abort();
    }
    if (own >= 0) ::close(own);
    if (target >= 0) ::close(target);
    return ok;
}

// A plain connection from 127.0.0.1 inside the namespace, logged in.
Exchange clientIn(const std::string& netns, uint16_t apiPort, const std::string& user, const std::string& password) {
    // Whether the connect worked is read from the Exchange staying empty, not from inNetns's
    // result.
    Exchange exchange;
    inNetns(netns, [&] {
        auto client = std::make_shared<tw::bench::Client>();
        if (!client->connect(tw::bench::ipAddress("127.0.0.1", apiPort), false, true)) return false;
        exchange = [client](const std::string& text, std::string* answer) { return client->exchange(text, answer); };
        return true;
    });
    // An empty user skips the login; B is asked for getServerInfo that way, without an account.
    if (exchange && !user.empty() && !tw::bench::logIn(exchange, user, password)) return Exchange();
    return exchange;
}

// One file from A (twA) to B (twB) through the API over the emulated link.
bool wanTransfer(const std::string& wan, uint64_t mib, const fs::path& dir) {
    // The script's output goes to stderr so stdout carries only the figures; if bringing the link
    // up fails, nothing is started and nothing is taken down.
    if (std::system(("bash '" + wan + "' up 1000 100 1 >&2").c_str()) != 0) return false;
    bool ok = false;
    {
        // B listens on this fixed receive port and A's destination points at it; A is given the
        // same number as a literal.
        const uint16_t recvPort = 8886;
        ApiServerProcess a, b;
        a.netns = "twA";
        b.netns = "twB";
        const fs::path aState = dir / "wanA", bState = dir / "wanB";
        fs::create_directories(aState);
        fs::create_directories(bState);
        if (!a.start({"--api-port", "0", "--persistent-state-dir", aState.string(), "--recv-port", "8886", "--log-level",
                      "3"},
                     (dir / "wanA.log").string()) ||
            !b.start({"--api-port", "0", "--persistent-state-dir", bState.string(), "--recv-port", std::to_string(recvPort),
                      "--log-level", "3"},
                     (dir / "wanB.log").string()) ||
            !a.waitReady(60000) || !b.waitReady(60000)) {
            std::fprintf(stderr, "the WAN servers did not start:\n%s\n%s\n", a.log().c_str(), b.log().c_str());
        } else {
            // The steps run in a lambda so that each early return still reaches the log dump and
            // the link teardown below.
            ok = [&] {
                // The file, and where B writes it: both in memory, so the
                // disk does not decide the figure.
                const fs::path shm = fs::path("/dev/shm") / dir.filename();
                const fs::path source = shm / "src.bin", target = shm / "recv";
                fs::create_directories(target);
                // The target directory is given to the receiving account, as which the
                // createTransfer request below asks B to write.
                const auto recvAccount = tw::test::EtcSandbox::addUser(kRecvUser, kRecvPassword);
                if (::chown(target.c_str(), recvAccount.uid, recvAccount.gid) != 0) return false;
                {
                    // One 1 MiB block filled with a pattern computed from each byte's index,
                    // written mib times, so the file is exactly mib << 20 bytes.
                    std::string block(1 << 20, '\0');
                    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
                    std::FILE* out = std::fopen(source.c_str(), "wb");
                    if (!out) return false;
                    for (uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), out);
                    std::fclose(out);
                    ::chmod(source.c_str(), 0644);
                    ::chmod(shm.c_str(), 0755);
                }
                std::string answer;
                const Exchange toB = clientIn("twB", b.port, "", "");
                if (!toB || !toB(request("getServerInfo", ""), &answer)) return false;
                const Parsed info(answer);
                if (!info.ok) return false;
                std::string publicKey = info.returned()["publicKey"].text();
                std::string escaped;
                // Only newlines are turned into \n; the result is pasted inside a JSON string in
                // the destination request.
                for (const char c : publicKey) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
                const Exchange fromA = clientIn("twA", a.port, kUser, kPassword);
                if (!fromA) return false;
                const bool created =
                    fromA(request("send.createDestination",
                                  R"({"destinationAddress":"10.77.0.2","destinationPort":)" + std::to_string(recvPort) +
                                      R"(,"destinationPublicKey":")" + escaped + R"(","authenticateDestination":true})"),
                          &answer);
                const Parsed destination(answer);
                if (!created || !destination.ok) {
                    std::fprintf(stderr, "destination: %s\n", answer.c_str());
                    return false;
                }
                const std::string destinationId = destination.returned()["destinationId"].text();
                if (!fromA(request("send.createManifest", R"({"fileMappings":{")" + source.string() + R"(":"src.bin"}})"),
                           &answer))
                    return false;
                const Parsed manifest(answer);
                if (!manifest.ok) {
                    std::fprintf(stderr, "manifest: %s\n", answer.c_str());
                    return false;
                }
                const std::string manifestId = manifest.returned()["manifestId"].text();
                if (!fromA(request("send.waitForManifest", R"({"manifestId":")" + manifestId + "\"}"), &answer))
                    return false;
                // Timing starts after the manifest is ready, so the figure covers createTransfer
                // and waitForTransfer only.
                const auto start = Clock::now();
                if (!fromA(request("send.createTransfer",
                                   R"({"destinationId":")" + destinationId + R"(","manifestId":")" + manifestId +
                                       R"(","destinationPath":")" + target.string() + R"(","userName":")" + kRecvUser +
                                       R"(","password":")" + kRecvPassword + "\"}"),
                           &answer)) {
                    return false;
                }
                const Parsed transfer(answer);
                if (!transfer.ok) {
                    std::fprintf(stderr, "transfer: %s\n", answer.c_str());
                    return false;
                }
                const std::string transferId = transfer.returned()["transferId"].text();
                if (!fromA(request("send.waitForTransfer", R"({"transferId":")" + transferId + "\"}"), &answer))
                    return false;
                const double seconds = secondsSince(start);
                // Completion is judged by the word "complete" appearing anywhere in the wait's
                // answer.
                const bool complete = answer.find("\"complete\"") != std::string::npos;
                boost::system::error_code error;
                // The error_code overload does not throw when the file is missing; the size check
                // then fails and the complete figure is 0.
                const uint64_t received = fs::file_size(target / "src.bin", error);
                std::printf("wan_api_transfer_complete: %d bool\n", complete && received == (mib << 20) ? 1 : 0);
                std::printf("wan_api_transfer_seconds: %.2f s\n", seconds);
                // Bits over seconds, e.g. 512 MiB in 10 s is 536,870,912 × 8 / 10 / 1e6, about
                // 429.5 Mbit/s.
                std::printf("wan_api_transfer_goodput: %.1f Mbit/s\n", double(mib << 20) * 8 / seconds / 1e6);
                fs::remove_all(shm, error);
                return complete;
            }();
        }
        // Both servers' logs are dumped on any failure, while a and b are still in scope.
        if (!ok) std::fprintf(stderr, "A:\n%s\nB:\n%s\n", a.log().c_str(), b.log().c_str());
    }
    (void)std::system(("bash '" + wan + "' down >&2").c_str());
    return ok;
}
} // namespace

int main(int argc, char** argv) {
    int transfers = 10000, files = 10000;
    std::string wan;
    uint64_t wanMiB = 512;
    // Options come in key-value pairs; a trailing key without a value is ignored, and any unknown
    // key prints the usage and exits with 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--transfers") {
            transfers = std::atoi(value.c_str());
        } else if (key == "--files") {
            files = std::atoi(value.c_str());
        } else if (key == "--wan") {
            wan = fs::absolute(value).lexically_normal().string();
        } else if (key == "--wan-mib") {
            wanMiB = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--transfers N] [--files N] [--wan PATH] [--wan-mib N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Without root the run reports itself skipped and exits 0.
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return 0;
    }
    const std::string reason = tw::test::EtcSandbox::setUp();
    if (!reason.empty()) {
        std::fprintf(stderr, "no private /etc: %s\n", reason.c_str());
        return 1;
    }
    const tw::test::EtcSandbox::Account account = tw::test::EtcSandbox::addUser(kUser, kPassword);
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;
    q7::Debug::configure(settings);
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    // mkdtemp makes the directory readable by root alone; the chmod lets the benchmark's account
    // enter it.
    char pattern[] = "/tmp/tw-api-methods-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    ::chmod(dir.c_str(), 0755);
    const fs::path state = dir / "state";
    uint16_t recvPort = 0;
    {
        // The SinkPort lives only inside this block; only its port number is kept, as the server's
        // --recv-port in both starts.
        tw::bench::SinkPort reserved;
        recvPort = reserved.port;
    }

    // The first start makes the keys the stored transfers are sealed with.
    {
        ApiServerProcess first;
        if (!startServer(first, dir, state, recvPort)) return 1;
        // The first server is stopped before storeTransfers writes into its state directory.
        first.signal(SIGTERM);
        (void)first.waitExit(60000);
    }
    // These services are set up in this process for storeTransfers, and torn down at the end in
    // reverse order.
    kz::initUser("", {}, {});
    kz::TriggerManager::init();
    kz::EventLog::init();
    kz::EventLog::get()->start();
    // This sink stays up for the whole run; the tree's destination below points at its port.
    tw::bench::SinkPort sink;
    if (!tw::bench::storeTransfers(dir, state, transfers, sink, kUser, account.uid)) return 1;

    ApiServerProcess server;
    if (!startServer(server, dir, state, recvPort)) return 1;
    // All TLS clients connect to the host and port the running server reports.
    const kz::NetAddress address = tw::bench::ipAddress(server.host.c_str(), server.port);
    std::printf("stored_transfers: %d count\n", transfers);

    // One transfer to read.
    const Exchange control = tlsClient(address);
    std::string answer;
    // A list of one is enough to get a transfer id for send.getTransfer.
    if (!control || !control(request("send.getTransfers", R"({"limit":1})"), &answer)) {
        std::fprintf(stderr, "no transfer list: %s\n", answer.c_str());
        return 1;
    }
    std::string transferId;
    {
        const Parsed parsed(answer);
        // Anything but exactly one listed transfer stops the run, since the getTransfer figures
        // need a real id.
        if (!parsed.ok || parsed.returned().size() != 1) {
            std::fprintf(stderr, "no transfer listed: %s\n", answer.c_str());
            return 1;
        }
        transferId = parsed.returned()[0]["transferId"].text();
    }

    const std::string echo = request("echo", R"({"text":"ping 0123456789"})");
    const std::string getTransfer = request("send.getTransfer", R"({"transferId":")" + transferId + "\"}");
    // Each connection opens its own TLS client and logs in; echo on the same connections gives the
    // floor for getTransfer.
    for (const int connections : {1, 8}) {
        const std::string suffix = "_" + std::to_string(connections) + "c";
        const auto open = [&address] { return tlsClient(address); };
        tw::bench::print("echo_tls" + suffix,
                         tw::bench::measureRoundTrips(connections, open, echo, "\"success\": true", kRunSeconds));
        tw::bench::print("getTransfer_tls" + suffix, tw::bench::measureRoundTrips(connections, open, getTransfer,
                                                                                  "\"success\": true", kRunSeconds));
    }

    // The whole list, three times each way.
    {
        std::vector<double> tlsMs;
        size_t payloadBytes = 0;
        // Three full lists, whose median is the middle one; the byte figure is the size of the
        // last answer as the client hands it back.
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            if (!control(request("send.getTransfers", ""), &answer)) return 1;
            tlsMs.push_back(secondsSince(start) * 1e3);
            payloadBytes = answer.size();
        }
        const Parsed parsed(answer);
        std::printf("getTransfers_listed: %zu count\n", parsed.ok ? parsed.returned().size() : size_t(0));
        std::printf("getTransfers_tls: %.1f ms\n", median(tlsMs));
        std::printf("getTransfers_bytes: %zu bytes\n", payloadBytes);

        // A plain socket read with wireExchange, so the bytes on the wire can be counted.
        kz::TCPSocket raw = tw::bench::connectTcp(address, nullptr, true);
        if (!raw.isValid()) return 1;
        std::string payload;
        size_t wire = 0;
        // The raw connection logs in by hand: authAsync, then its result fetched with request id
        // 0.
        if (!wireExchange(raw, R"({"request":"authAsync","parameters":{"userName":")" + std::string(kUser) +
                                   R"(","password":")" + kPassword + "\"}}",
                          &payload, &wire) ||
            !wireExchange(raw, R"({"request":"getRequestResult","parameters":{"requestId":0}})", &payload, &wire))
            return 1;
        // The plain and the compressed list each run three times; the wire figure is the size of
        // the last answer.
        for (const bool compress : {false, true}) {
            std::vector<double> ms;
            for (int i = 0; i < 3; ++i) {
                const auto start = Clock::now();
                if (!wireExchange(raw, request("send.getTransfers", "", compress), &payload, &wire)) return 1;
                ms.push_back(secondsSince(start) * 1e3);
            }
            const char* name = compress ? "getTransfers_plain_compressed" : "getTransfers_plain";
            std::printf("%s: %.1f ms\n", name, median(ms));
            std::printf("%s_wire: %zu bytes\n", name, wire);
        }
    }

    // A manifest of many small files, and a transfer of it.
    {
        const fs::path tree = dir / "tree";
        if (!makeTree(tree, files, account.uid, account.gid)) {
            std::fprintf(stderr, "cannot make the tree\n");
            return 1;
        }
        // The destination is the sink started earlier, on the loopback address.
        if (!control(request("send.createDestination",
                             R"({"destinationAddress":"127.0.0.1","destinationPort":)" + std::to_string(sink.port) +
                                 "}"),
                     &answer)) {
            std::fprintf(stderr, "destination: %s\n", answer.c_str());
            return 1;
        }
        const Parsed destination(answer);
        if (!destination.ok) {
            std::fprintf(stderr, "destination: %s\n", answer.c_str());
            return 1;
        }
        const std::string destinationId = destination.returned()["destinationId"].text();
        // The scan figure runs from createManifest until waitForManifest answers.
        const auto scanStart = Clock::now();
        if (!control(request("send.createManifest", R"({"fileMappings":{")" + tree.string() + R"(":"tree"}})"),
                     &answer)) {
            std::fprintf(stderr, "manifest: %s\n", answer.c_str());
            return 1;
        }
        const Parsed manifest(answer);
        if (!manifest.ok) {
            std::fprintf(stderr, "manifest: %s\n", answer.c_str());
            return 1;
        }
        const std::string manifestId = manifest.returned()["manifestId"].text();
        // The scan counts only if the wait's answer contains "complete"; otherwise the first 2000
        // characters are printed and the run fails.
        if (!control(request("send.waitForManifest", R"({"manifestId":")" + manifestId + "\"}"), &answer) ||
            answer.find("\"complete\"") == std::string::npos) {
            std::fprintf(stderr, "scan: %s\n", answer.substr(0, 2000).c_str());
            return 1;
        }
        std::printf("manifest_files: %d count\n", files);
        std::printf("createManifest_until_complete: %.1f ms\n", secondsSince(scanStart) * 1e3);
        // Only the createTransfer call itself is timed here, after the manifest is complete.
        const auto createStart = Clock::now();
        if (!control(request("send.createTransfer", R"({"destinationId":")" + destinationId +
                                                        R"(","manifestId":")" + manifestId +
                                                        R"(","userName":"nobody","password":"x"})"),
                     &answer) ||
            !Parsed(answer).ok) {
            std::fprintf(stderr, "createTransfer: %s\n", answer.substr(0, 2000).c_str());
            return 1;
        }
        std::printf("createTransfer: %.1f ms\n", secondsSince(createStart) * 1e3);
    }

    // The main server is stopped before the WAN run, which starts its own two servers.
    server.signal(SIGTERM);
    (void)server.waitExit(600000);
    int status = 0;
    // The WAN transfer runs only when --wan was given, and its failure sets the exit status to 1.
    if (!wan.empty() && !wanTransfer(wan, wanMiB, dir)) status = 1;
    kz::EventLog::get()->stop();
    kz::EventLog::term();
    kz::TriggerManager::term();
    boost::system::error_code error;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    fs::remove_all(dir, error);
    return status;
}
