// A real S3-compatible server on loopback for tests: moto's stand-alone
// server in a child process, on a free port, stopped when the fixture goes.
// boto3 on the same server is the independent oracle: the helpers below run
// small boto3 snippets in a python3 child to make buckets and objects and
// to read back what the code under test wrote. That child is started with
// the server (its imports overlap moto's) and kept: each snippet runs in it
// with fresh globals, as it would in a python3 of its own, without paying
// python's and boto3's start again (seconds per call on a loaded machine).
//
// Starting moto takes a second or two, so a test suite usually keeps one
// MotoServer for all its tests (SetUpTestSuite) and calls reset() in each
// test's SetUp. Not thread-safe: one test thread drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::test {

class MotoServer {
public:
    // Keys moto accepts while its auth checking is off (its default).
    static constexpr const char* kAccessKey = "testing";
    static constexpr const char* kSecretKey = "testing";
    static constexpr const char* kRegion = "us-east-1";

    // Starts the server and waits (bounded) until it answers; ok() tells
    // whether it did.
    MotoServer();
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    bool ok() const { return mPid > 0 && mPort != 0; }
    uint16_t port() const { return mPort; }
    // "http://127.0.0.1:<port>"
    std::string endpoint() const;
    // "127.0.0.1:<port>"
    std::string hostPort() const;

    // Drops every bucket, object and IAM entity (POST /moto-api/reset).
    bool reset();
    // Turns key and signature checking on or off (POST /moto-api/reset-auth
    // with "0" or "inf"). With checking on, only keys of IAM users made in
    // moto pass: see createIamKey.
    bool setAuthChecking(bool on);

    // A plain HTTP request to the server; returns the status (0 when no
    // answer) and stores the body.
    int httpRequest(const std::string& method, const std::string& path, const std::string& body,
                    std::string* answer = nullptr) const;

    // Runs a python3 snippet with `s3` (a boto3 client on this server,
    // path style, kAccessKey/kSecretKey) and `iam` in scope. Returns the
    // exit code (1 for an uncaught exception, sys.exit's code, -1 when it
    // did not finish in two minutes) and stores stdout (and stderr) in out.
    int python(const std::string& snippet, std::string* out = nullptr) const;

    // Oracle helpers on top of python(): each returns false / nullopt when
    // boto3 failed.
    bool makeBucket(const std::string& bucket) const;
    bool putObject(const std::string& bucket, const std::string& key, const std::string& data) const;
    std::optional<std::string> readObject(const std::string& bucket, const std::string& key) const;
    std::optional<std::vector<std::string>> listKeys(const std::string& bucket, const std::string& prefix = "") const;
    // Keys of the multipart uploads in progress in the bucket.
    std::optional<std::vector<std::string>> listMultipartUploads(const std::string& bucket) const;
    // Makes an IAM user allowed everything and returns its access key id
    // and secret (run while auth checking is off).
    std::optional<std::pair<std::string, std::string>> createIamKey(const std::string& userName) const;
    // Makes an IAM role allowed everything, assumes it through STS and
    // returns the temporary access key id, secret and session token (run
    // while auth checking is off).
    struct SessionCredentials {
        std::string accessKeyId;
        std::string secretKey;
        std::string sessionToken;
    };
    std::optional<SessionCredentials> createSessionCredentials(const std::string& roleName) const;

private:
    // The kept python3 child that runs the snippets (see python()).
    void startOracle() const;
    void stopOracle() const;

    int mPid = -1;
    uint16_t mPort = 0;
    mutable int mOraclePid = -1;
    mutable int mOracleFd = -1; // a socket: snippets go out, "READY" and answers come back
    mutable bool mOracleReady = false;
    int mOwnerPid = -1; // a forked test child runs snippets in a python3 of its own
};

// Starts argv (looked up in PATH) in a child process that is killed when
// this process ends, crash included; returns its pid, or -1. The child's
// standard streams are /dev/null but for the descriptors in fds, each
// (child's number, our descriptor above 2), e.g. {1, pipe} for its stdout.
int startChild(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds = {});

// tests/support/s3_fault_proxy.py in a child: a forwarding proxy on a free
// loopback port in front of an S3 server (see the script for the faults),
// or, with a certificate and key, a TLS front for it. Also serves as a
// forward proxy (absolute-form requests) and counts what it forwarded.
class FaultProxy {
public:
    // With logFile, every request it gets is appended to that file as one
    // line "METHOD path?query keys=N" (N: the <Key> elements of its body)
    // before it is answered.
    explicit FaultProxy(uint16_t upstreamPort, const std::string& certFile = "", const std::string& keyFile = "",
                        const std::string& logFile = "");
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    bool ok() const { return mPort != 0; }
    uint16_t port() const { return mPort; }
    // "http://127.0.0.1:<port>" ("https://" for a TLS front).
    std::string endpoint() const;

    // The next count requests whose "METHOD path?query" contains match get
    // the fault (plain proxies only).
    bool inject(const std::string& fault, const std::string& match, int count = 1, double delaySeconds = 0);
    // Replaces every fault by a JSON list of {"fault", "match", "skip",
    // "count", "delay"}: each applies once "skip" matching requests have
    // passed, at most "count" times (no limit without it); "[]" clears them.
    bool setFaults(const std::string& jsonList);
    // Requests forwarded or faulted since the last call, the
    // Proxy-Authorization headers they carried and the SignedHeaders lists
    // of their Authorization headers ("host;x-amz-date;..."); clears them.
    int takeRequestCount(std::vector<std::string>* proxyAuthorizations = nullptr,
                         std::vector<std::string>* signedHeaders = nullptr);

private:
    int mPid = -1;
    uint16_t mPort = 0;
    bool mTls = false;
};

// A plain HTTP/1.1 request to 127.0.0.1:port; the status (0 when no answer).
int httpRequestTo(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                  std::string* answer = nullptr);

// Quotes text as a Python string literal (bytes go as \x escapes), for
// building snippets.
std::string pyBytes(const std::string& bytes);
std::string pyStr(const std::string& utf8);

} // namespace tw::test
