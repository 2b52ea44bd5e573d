/*
 * Implements an S3 client on top of libcurl easy handles. Each operation fills a Request (method,
 * bucket, optional key, query, signed headers, body). Impl::send signs it with SigV4, borrows a
 * pooled handle, sets the options and the Transfer callbacks, performs it and fills a Response.
 * failed() turns curl codes, HTTP statuses and XML error documents into an Error, and the
 * operation parses any XML answer into its Result. The pool is bounded by the configured
 * connection count: take() waits on a condition variable and give() wakes one waiter, and the
 * credential strings are zeroed when the Impl is destroyed.
 */
#include "server/s3/s3client.h"

#include "server/s3/s3signer.h"
#include "server/s3/s3xml.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kz::s3 {

// The piece holds a pointer to the caller's bytes, not a copy, so they must stay alive until the
// request is sent; an empty view adds no piece and reads as an empty body.
Body Body::fromString(std::string_view bytes) {
    Body body;
    if (!bytes.empty()) body.mPieces.push_back({bytes.data(), bytes.size()});
    body.mSize = bytes.size();
    return body;
}

// The size is the sum of the piece sizes; zero-size pieces may appear, because Upload::seekTo and
// Upload::read step over them.
Body Body::fromPieces(std::vector<Piece> pieces) {
    Body body;
    for (const auto& piece : pieces) body.mSize += piece.size;
    body.mPieces = std::move(pieces);
    return body;
}

// The stream is rewound to position 0 before sending and must yield at least length bytes, or the
// request fails with a body read error.
Body Body::fromStream(std::istream* stream, uint64_t length) {
    Body body;
    body.mStream = stream;
    body.mSize = length;
    return body;
}

// Every byte except ASCII letters, digits and "-_.~" (and '/' when keepSlash) becomes %XX in
// uppercase hex, one escape per byte: "a b/c" gives "a%20b/c" with keepSlash and "a%20b%2Fc"
// without, and a two-byte UTF-8 character gives two escapes.
std::string uriEncode(std::string_view text, bool keepSlash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, so '/' (0x2F) is written as "%2F".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

namespace {
// Returns -1 for any character that is not a hex digit, so callers can test both digits before
// decoding.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

// Undoes the URL encoding of listed keys: '+' becomes a space and a complete %XX becomes its byte,
// while a '%' without two hex digits after it is copied as is. For example "a%2Fb+c" becomes "a/b
// c" and "100%zz" stays unchanged.
std::string decodeListedKey(std::string_view listed) {
    std::string out;
    out.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        const char c = listed[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < listed.size() && hexValue(listed[i + 1]) >= 0 &&
                   hexValue(listed[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(listed[i + 1]) * 16 + hexValue(listed[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Only one leading slash is dropped, so "//a" is sent as "/a"; keys without a slash pass
// unchanged.
std::string_view keyAsSent(std::string_view key) {
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    return key;
}

namespace {

// curl_global_init must run before the first handle exists; call_once runs it once even when
// several clients are built at the same time.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names without regard to ASCII case, because servers may send "etag" or "ETag".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Header values arrive with their trailing "\r\n", which is stripped here together with spaces and
// tabs on both ends.
std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

// One request as the operations describe it.
struct Request {
    // Defaults to GET, which listObjectsV2 relies on without setting a method.
    std::string method = "GET";
    std::string bucket;
    std::string key; // as given; one leading "/" is dropped when sent
    // Separate from key: a key of "" with hasKey still adds the key segment, while bucket-level
    // requests (list, multi-delete) leave it false.
    bool hasKey = false;
    std::vector<std::pair<std::string, std::string>> query;
    // send passes exactly these headers, plus host, date, payload marker and token, both to the
    // signer and onto the wire.
    std::vector<std::pair<std::string, std::string>> headers; // signed
    // Not owned; it is used only when ownedBody is empty.
    const Body* body = nullptr;
    std::string ownedBody; // XML bodies built here
    // getObjectInto: the body lands here and must be exactly destSize bytes.
    char* dest = nullptr;
    uint64_t destSize = 0;
};

struct Response {
    int status = 0;
    CURLcode curlCode = CURLE_OK;
    std::string curlError;
    std::string body;
    // Bytes placed in dest so far; it is compared with the requested length after the transfer.
    uint64_t destWritten = 0;
    // These flags are set by the callbacks when they stop a transfer by returning fewer bytes than
    // curl offered, which curl then reports as an error code; failed() reads them to give that
    // error a clear message.
    bool destOverflow = false;
    bool bodyTooLarge = false;
    bool bodyReadFailed = false;
    std::string eTag;
    std::string contentRange;
    // Parsed from the last Content-Length header; it stays 0 when none came.
    uint64_t contentLength = 0;
};

// Read and seek state of the body being sent.
struct Upload {
    // owned, when set, takes precedence over body; send sets only one of them.
    const Body* body = nullptr;
    const std::string* owned = nullptr;
    // The piece index and the offset into it track the read position for piece bodies only; owned
    // and stream bodies use offset alone.
    uint64_t offset = 0; // bytes handed to curl so far
    size_t piece = 0;
    uint64_t pieceOffset = 0;
    bool failed = false;

    // curl calls this through onSeek to rewind a body it must resend, and send calls it with 0
    // before the first read; positions past the end fail, and with no body only position 0 is
    // valid.
    bool seekTo(uint64_t position) {
        if (owned) {
            if (position > owned->size()) return false;
            offset = position;
            return true;
        }
        if (!body) return position == 0;
        if (position > body->size()) return false;
        if (body->isStream()) {
            std::istream* s = body->stream();
            // clear() resets eof and fail flags left by an earlier read, without which seekg would
            // do nothing.
            s->clear();
            s->seekg(static_cast<std::streamoff>(position), std::ios::beg);
            if (s->fail()) return false;
            offset = position;
            return true;
        }
        // The walk subtracts piece sizes from the start; with pieces of 4, 0 and 6 bytes, position
        // 7 ends at piece 2, offset 3, while position 10 ends past the last piece so the next read
        // returns 0.
        offset = position;
        piece = 0;
        pieceOffset = position;
        while (piece < body->pieces().size() && pieceOffset >= body->pieces()[piece].size) {
            pieceOffset -= body->pieces()[piece].size;
            ++piece;
        }
        return true;
    }

    // Returns at most room bytes and never reads beyond body->size(), whatever the source holds.
    size_t read(char* out, size_t room) {
        if (owned) {
            // The remaining length is owned size minus offset, which seekTo keeps at most the
            // size, so it cannot wrap.
            const size_t n = std::min<uint64_t>(room, owned->size() - offset);
            std::memcpy(out, owned->data() + offset, n);
            offset += n;
            return n;
        }
        if (!body) return 0;
        const uint64_t left = body->size() - offset;
        // Clamping to the stated length cuts a longer stream short at that length, so curl never
        // gets more than it announced.
        room = static_cast<size_t>(std::min<uint64_t>(room, left));
        if (room == 0) return 0;
        if (body->isStream()) {
            body->stream()->read(out, static_cast<std::streamsize>(room));
            const auto n = static_cast<size_t>(body->stream()->gcount());
            if (n == 0) {
                // The stream ended before its stated length: the request
                // must fail rather than send a short object.
                failed = true;
                return CURL_READFUNC_ABORT;
            }
            offset += n;
            return n;
        }
        size_t done = 0;
        // A zero-size piece copies nothing and, since its offset already equals its size, the loop
        // moves to the next piece.
        while (done < room && piece < body->pieces().size()) {
            const auto& p = body->pieces()[piece];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(room - done, p.size - pieceOffset));
            std::memcpy(out + done, p.data + pieceOffset, n);
            done += n;
            pieceOffset += n;
            if (pieceOffset == p.size) {
                ++piece;
                pieceOffset = 0;
            }
        }
        offset += done;
        return done;
    }
};

// Ties the handle, request, response and body state together as user data for every callback; it
// lives on send's stack for one perform.
struct Transfer {
    CURL* curl = nullptr;
    Request* request = nullptr;
    Response* response = nullptr;
    Upload upload;
};

// size * count is the room curl offers in buffer.
size_t onRead(char* buffer, size_t size, size_t count, void* data) {
    return static_cast<Transfer*>(data)->upload.read(buffer, size * count);
}

// Only absolute seeks are supported: CURL_SEEKFUNC_CANTSEEK lets curl try other ways, while
// CURL_SEEKFUNC_FAIL makes the transfer fail.
int onSeek(void* data, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(data);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    return t->upload.seekTo(static_cast<uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The response code is asked for each chunk, so data of an error answer never lands in the
// caller's buffer.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Object data goes to the caller's buffer only on success; an error
    // document goes to the body like every other answer.
    if (t->request->dest && status >= 200 && status < 300) {
        // With destSize 100, 96 bytes written and an 8-byte chunk, the chunk is refused whole and
        // the transfer aborts with a write error.
        if (t->response->destWritten + n > t->request->destSize) {
            t->response->destOverflow = true;
            return 0;
        }
        std::memcpy(t->request->dest + t->response->destWritten, data, n);
        t->response->destWritten += n;
        return n;
    }
    // Only the object data of a successful keyed GET without dest (getObject) goes uncapped into
    // body; every other answer is limited to MAX_DOCUMENT_BYTES.
    const bool objectData = t->request->method == "GET" && t->request->hasKey && status >= 200 && status < 300;
    if (!objectData && t->response->body.size() + n > xml::MAX_DOCUMENT_BYTES) {
        t->response->bodyTooLarge = true;
        return 0;
    }
    t->response->body.append(data, n);
    return n;
}

// curl calls this once per header line, including the status line and the blank line that ends the
// headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // rfind with position 0 tests only for the prefix "HTTP/" at the start of the line.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after an interim 100): drop what the last said.
        t->response->eTag.clear();
        t->response->contentRange.clear();
        return n;
    }
    const size_t colon = line.find(':');
    // Lines without a colon, such as the blank closing line, are passed over but still count as
    // consumed.
    if (colon == std::string_view::npos) return n;
    const std::string_view name = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 1));
    if (iequals(name, "ETag")) {
        t->response->eTag = value;
    } else if (iequals(name, "Content-Range")) {
        t->response->contentRange = value;
    } else if (iequals(name, "Content-Length")) {
        // A malformed value gives 0 from strtoull.
        t->response->contentLength = std::strtoull(value.c_str(), nullptr, 10);
    }
    return n;
}

} // namespace

// Holds the credentials and configuration, the scheme, region and host derived from them, the
// resolve list and the pool of easy handles.
class S3Client::Impl {
public:
    Impl(Credentials creds, ClientConfig cfg) : credentials(std::move(creds)), config(std::move(cfg)) {
        globalInit();
        scheme = config.scheme.empty() ? "https" : config.scheme;
        std::string endpoint = config.endpointOverride;
        const size_t sep = endpoint.find("://");
        if (sep != std::string::npos) {
            scheme = endpoint.substr(0, sep);
            endpoint = endpoint.substr(sep + 3);
        }
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        region = config.region.empty() ? "us-east-1" : config.region;
        if (endpoint.empty()) endpoint = "s3." + region + ".amazonaws.com";
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The Host header leaves out the scheme's default port, as clients
        // do; it is what the service sees and what is signed.
        hostPort = endpoint;
        const std::string defaultPort = scheme == "http" ? ":80" : ":443";
        // The length test keeps a bare ":443" endpoint from being cut to an empty host.
        if (hostPort.size() > defaultPort.size() &&
            hostPort.compare(hostPort.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
            hostPort.resize(hostPort.size() - defaultPort.size());
        }
        // curl_slist_append copies each entry; the list is given to every request through
        // CURLOPT_RESOLVE and freed in the destructor.
        for (const auto& entry : config.resolve) resolve = curl_slist_append(resolve, entry.c_str());
        // A configured limit of 0 still allows one handle, so take() can never wait forever on an
        // empty pool.
        maxHandles = std::max<uint32_t>(1, config.maxConnections);
    }

    // Only idle handles are cleaned up; the secret key, session token and proxy password are
    // overwritten with zeros before their strings are freed.
    ~Impl() {
        for (CURL* c : idle) curl_easy_cleanup(c);
        curl_slist_free_all(resolve);
        std::fill(credentials.secretKey.begin(), credentials.secretKey.end(), '\0');
        std::fill(credentials.sessionToken.begin(), credentials.sessionToken.end(), '\0');
        std::fill(config.proxyPassword.begin(), config.proxyPassword.end(), '\0');
    }

    // Waits until a handle is idle or fewer than maxHandles exist, and prefers the most recently
    // returned idle handle. A failed curl_easy_init returns null without counting, so a later call
    // may try again.
    CURL* take() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return !idle.empty() || created < maxHandles; });
        if (!idle.empty()) {
            CURL* c = idle.back();
            idle.pop_back();
            return c;
        }
        CURL* c = curl_easy_init();
        if (c) ++created;
        return c;
    }

    // The notify comes after the lock is released, so the woken waiter can take the mutex at once.
    void give(CURL* c) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            idle.push_back(c);
        }
        cond.notify_one();
    }

    void send(Request& request, Response& response) const;

    Credentials credentials;
    ClientConfig config;
    std::string scheme;
    std::string region;
    std::string hostPort;
    curl_slist* resolve = nullptr;

    // mutable because send is const yet must take and return handles.
    mutable std::mutex mutex;
    std::condition_variable cond;
    std::vector<CURL*> idle;
    uint32_t created = 0;
    uint32_t maxHandles = 128;
};

// Every exit after take() returns the handle through give(), on failure too; the response is
// filled in place, and the status stays 0 when nothing was received.
void S3Client::Impl::send(Request& request, Response& response) const {
    // The handle pool changes even though send is const, hence the cast.
    auto* self = const_cast<Impl*>(this);
    CURL* curl = self->take();
    if (!curl) {
        response.curlCode = CURLE_FAILED_INIT;
        response.curlError = "cannot create a connection handle";
        return;
    }
    // Reset keeps the handle's open connections, so they are reused.
    curl_easy_reset(curl);

    // Address: path style puts the bucket first in the path; virtual-host
    // style in the host name.
    std::string host = hostPort;
    // With path-style addressing, bucket "b" and key "/x y" give "/b/x%20y"; virtual-host style
    // gives host "b.<hostPort>" and path "/x%20y", and a bucket-level request gives "/b".
    std::string path = "/";
    if (config.useVirtualAddressing && !request.bucket.empty()) {
        host = request.bucket + "." + hostPort;
    } else if (!request.bucket.empty()) {
        path += uriEncode(request.bucket, false);
        if (request.hasKey) path += "/";
    }
    if (request.hasKey) path += uriEncode(keyAsSent(request.key), true);

    const ClientConfig& cfg = config;
    // A clock in the configuration replaces the real one, so signing dates can be controlled.
    const Clock& clock = cfg.clock ? *cfg.clock : Clock::real();
    // The signing date is taken from whole seconds of wall time.
    const std::string date = amzDate(static_cast<int64_t>(clock.wallUs() / 1000000));

    SigningInput input;
    input.method = request.method;
    input.canonicalUri = path;
    input.query = request.query;
    input.headers = request.headers;
    // host, x-amz-date and the payload marker join the signed headers; with UNSIGNED-PAYLOAD the
    // body is not hashed, so it is read only while it is sent.
    input.headers.emplace_back("host", host);
    input.headers.emplace_back("x-amz-date", date);
    input.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    if (!credentials.sessionToken.empty()) input.headers.emplace_back("x-amz-security-token", credentials.sessionToken);
    input.amzDate = date;
    input.region = region;
    const SigningResult signature = signV4(input, credentials.accessKeyId, credentials.secretKey);

    // The path in the URL is the same string given to the signer as canonicalUri, so what is
    // signed is what is sent.
    std::string url = scheme + "://" + host + path;
    const std::string query = canonicalQuery(request.query);
    if (!query.empty()) url += "?" + query;

    curl_slist* headers = nullptr;
    // Every signed header, the security token included, is sent as "name: value".
    for (const auto& [name, value] : input.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    std::string authorization = "Authorization: " + signature.authorization;
    headers = curl_slist_append(headers, authorization.c_str());
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");
    // curl_slist_append keeps its own copy, so the local string holding the signature can be
    // zeroed here.
    std::fill(authorization.begin(), authorization.end(), '\0');

    Transfer transfer;
    transfer.curl = curl;
    transfer.request = &request;
    transfer.response = &response;
    // A non-empty XML body built by the operation is used in place of request.body.
    if (!request.ownedBody.empty()) {
        transfer.upload.owned = &request.ownedBody;
    } else {
        transfer.upload.body = request.body;
    }

    // The buffer lives on this stack frame, which is why the option is cleared again before send
    // returns.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // NOSIGNAL keeps curl from using signals for its time-outs, which matters when several threads
    // send at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, cfg.userAgent.empty() ? S3Client::defaultAgent().c_str()
                                                                  : cfg.userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connectTimeoutMs));
    // The request time-out bounds silence, not the whole transfer: a large
    // part on a slow link may take longer, but an answer that stops coming
    // for that long fails.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The time-out is rounded up to whole seconds with at least 1: 2500 ms gives 3 s and 0 gives 1
    // s of transfer below 1 byte per second before curl aborts.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((cfg.requestTimeoutMs + 999) / 1000)));
    // verifySSL false turns off both the certificate check and the host name check.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, cfg.verifySSL ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, cfg.verifySSL ? 2L : 0L);
    if (!cfg.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, cfg.caFile.c_str());
    if (!cfg.caPath.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, cfg.caPath.c_str());
    if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    // Proxies come from the configuration only: an empty proxy disables
    // curl's reading of http_proxy and friends, and an explicit (empty)
    // exception list replaces no_proxy.
    if (cfg.proxyHost.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    } else {
        curl_easy_setopt(curl, CURLOPT_PROXY, cfg.proxyHost.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE,
                         iequals(cfg.proxyScheme, "https") ? static_cast<long>(CURLPROXY_HTTPS)
                                                           : static_cast<long>(CURLPROXY_HTTP));
        if (cfg.proxyPort != 0) curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(cfg.proxyPort));
        if (!cfg.proxyUserName.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, cfg.proxyUserName.c_str());
        if (!cfg.proxyPassword.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, cfg.proxyPassword.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    // The method must be set again each time, because curl_easy_reset brings the handle back to
    // its default options.
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "DELETE") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        // PUT and POST both send their body through the read callback with
        // a stated length; a POST made this way gets no form content type.
        const uint64_t size = !request.ownedBody.empty() ? request.ownedBody.size()
                              : request.body           ? request.body->size()
                                                       : 0;
        // Rewinding first puts a stream body at position 0; when that fails the request is never
        // performed and failed() reports that the body could not be read.
        if (!transfer.upload.seekTo(0)) {
            response.bodyReadFailed = true;
        }
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
        // Setting CURLOPT_UPLOAD makes a PUT; any other method, such as POST, keeps the
        // upload-style body and only replaces the method name.
        if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The status is read even after a curl error, so the error can carry a partial status.
    if (!response.bodyReadFailed) {
        response.curlCode = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        // A body that ended too early makes curl report an abort; marking bodyReadFailed lets
        // failed() name the real cause first.
        if (transfer.upload.failed) response.bodyReadFailed = true;
        if (response.curlCode != CURLE_OK) {
            response.curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(response.curlCode);
        }
    }
    // Nothing of this request may stay behind in the handle's options.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // Only the Authorization and security token lines are zeroed; the prefix lengths 14 and 21
    // match those header names exactly.
    for (curl_slist* h = headers; h; h = h->next) {
        if (std::strncmp(h->data, "Authorization:", 14) == 0 || std::strncmp(h->data, "x-amz-security-token:", 21) == 0)
            std::memset(h->data, 0, std::strlen(h->data));
    }
    curl_slist_free_all(headers);
    // The handle goes back to the pool whatever the outcome, so a later request can reuse its
    // connection.
    self->give(curl);
}

namespace {

// The error of a failed exchange, or none (false) when it succeeded. An
// <Error> document in a 2xx answer is a failure too: the service reports
// late failures of copies and completions that way.
bool failed(const Response& response, Error* error, bool xmlAnswer) {
    *error = Error();
    // The order matters: a body read failure and the write-callback flags all come with a curl
    // error code, so they are tested before the generic curl message.
    if (response.bodyReadFailed) {
        error->message = "request body could not be read";
        error->httpStatus = response.status;
        return true;
    }
    if (response.curlCode != CURLE_OK) {
        error->httpStatus = response.status;
        if (response.destOverflow) {
            error->message = "object body longer than the requested range";
        } else if (response.bodyTooLarge) {
            error->message = "answer too large";
        } else {
            error->message = "curlCode: " + std::to_string(static_cast<int>(response.curlCode)) + ", " +
                             response.curlError;
        }
        return true;
    }
    error->httpStatus = response.status;
    // Any non-2xx status fails, with or without an error document; readError only adds the code
    // and message it can find.
    if (response.status < 200 || response.status >= 300) {
        xml::readError(response.body, error); // code and message when the body has them
        return true;
    }
    // Only answers that should be XML are searched for an error document, so object data is never
    // parsed.
    if (xmlAnswer && xml::readError(response.body, error)) return true;
    return false;
}

// failure leaves ok false and value default-constructed, and success sets ok with the value.
template <typename T>
Result<T> failure(Error error) {
    Result<T> r;
    r.error = std::move(error);
    return r;
}

template <typename T>
Result<T> success(T value) {
    Result<T> r;
    r.ok = true;
    r.value = std::move(value);
    return r;
}

// Used when the exchange succeeded but its answer could not be used; the HTTP status is kept for
// the caller.
template <typename T>
Result<T> badAnswer(const Response& response, const std::string& why) {
    Error error;
    error.httpStatus = response.status;
    error.message = why;
    return failure<T>(std::move(error));
}

// Every request built here names a key, so the path always gets its key segment.
Request objectRequest(const char* method, const std::string& bucket, const std::string& key) {
    Request r;
    r.method = method;
    r.bucket = bucket;
    r.key = key;
    r.hasKey = true;
    return r;
}

// An empty source bucket means the copy stays within the destination bucket; for example bucket
// "b" with source key "/x y" gives "b/x%20y".
std::string copySource(const std::string& bucket, const std::string& sourceBucket, const std::string& sourceKey) {
    // The service URL-decodes this header: the key goes encoded, or a key
    // holding "%41" would name another object ("A").
    const std::string& b = sourceBucket.empty() ? bucket : sourceBucket;
    return uriEncode(b, false) + "/" + uriEncode(keyAsSent(sourceKey), true);
}

} // namespace

S3Client::S3Client(Credentials credentials, ClientConfig config)
    : mImpl(std::make_unique<Impl>(std::move(credentials), std::move(config))) {}

S3Client::~S3Client() = default;

const ClientConfig& S3Client::config() const {
    return mImpl->config;
}

// Keeps only the first blank-separated word of curl's version string, after the client's own tag.
std::string S3Client::defaultAgent() {
    std::string version = curl_version();
    const size_t blank = version.find(' ');
    if (blank != std::string::npos) version.resize(blank);
    return "tw-s3/1 " + version;
}

// A bucket-level GET with list-type=2; each optional parameter is sent only when set, maxKeys 0
// leaves the service's default, and the prefix loses one leading slash like keys do.
Result<ListObjectsResult> S3Client::listObjectsV2(const ListObjectsRequest& request) const {
    Request r;
    r.bucket = request.bucket;
    r.query.emplace_back("list-type", "2");
    if (!request.prefix.empty()) r.query.emplace_back("prefix", std::string(keyAsSent(request.prefix)));
    if (!request.delimiter.empty()) r.query.emplace_back("delimiter", request.delimiter);
    if (!request.continuationToken.empty()) r.query.emplace_back("continuation-token", request.continuationToken);
    if (request.encodingTypeUrl) r.query.emplace_back("encoding-type", "url");
    if (request.maxKeys != 0) r.query.emplace_back("max-keys", std::to_string(request.maxKeys));
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, true)) return failure<ListObjectsResult>(error);
    ListObjectsResult result;
    std::string why;
    if (!xml::readListBucketResult(response.body, &result, &why)) return badAnswer<ListObjectsResult>(response, why);
    return success(std::move(result));
}

// The whole object lands in a string without the document cap; contentLength is the count of bytes
// received, not the header value.
Result<GetObjectResult> S3Client::getObject(const GetObjectRequest& request) const {
    Request r = objectRequest("GET", request.bucket, request.key);
    if (!request.range.empty()) r.headers.emplace_back("range", request.range);
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, false)) return failure<GetObjectResult>(error);
    GetObjectResult result;
    result.body = std::move(response.body);
    result.contentLength = result.body.size();
    result.contentRange = response.contentRange;
    result.eTag = response.eTag;
    return success(std::move(result));
}

// Succeeds only with exactly length bytes: more aborts the transfer through destOverflow, and
// fewer is caught after the exchange.
Result<GetObjectResult> S3Client::getObjectInto(const GetObjectRequest& request, char* dest, uint64_t length) const {
    Request r = objectRequest("GET", request.bucket, request.key);
    if (!request.range.empty()) r.headers.emplace_back("range", request.range);
    r.dest = dest;
    r.destSize = length;
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, false)) return failure<GetObjectResult>(error);
    if (response.destWritten != length) {
        return badAnswer<GetObjectResult>(response, "object body shorter than requested: " +
                                                        std::to_string(response.destWritten) + " of " +
                                                        std::to_string(length) + " bytes");
    }
    GetObjectResult result;
    result.contentLength = response.destWritten;
    result.contentRange = response.contentRange;
    result.eTag = response.eTag;
    return success(std::move(result));
}

// Without a content type the object gets binary/octet-stream; the ETag comes from the response
// header and may be empty.
Result<PutObjectResult> S3Client::putObject(const PutObjectRequest& request) const {
    Request r = objectRequest("PUT", request.bucket, request.key);
    r.headers.emplace_back("content-type", request.contentType.empty() ? "binary/octet-stream" : request.contentType);
    r.body = &request.body;
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, false)) return failure<PutObjectResult>(error);
    return success(PutObjectResult{response.eTag});
}

// A POST to "?delete" on the bucket with the XML key list as its body, plus that body's MD5 in
// content-md5.
Result<DeleteObjectsResult> S3Client::deleteObjects(const DeleteObjectsRequest& request) const {
    Request r;
    r.method = "POST";
    r.bucket = request.bucket;
    r.query.emplace_back("delete", "");
    r.ownedBody = xml::deleteBody(request.keys, request.quiet);
    r.headers.emplace_back("content-type", "application/xml");
    r.headers.emplace_back("content-md5", md5Base64(r.ownedBody));
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, true)) return failure<DeleteObjectsResult>(error);
    DeleteObjectsResult result;
    std::string why;
    if (!xml::readDeleteResult(response.body, &result, &why)) return badAnswer<DeleteObjectsResult>(response, why);
    return success(std::move(result));
}

// A bodiless PUT naming the source; a 200 answer may still hold an error document, so it is parsed
// as XML.
Result<CopyObjectResult> S3Client::copyObject(const CopyObjectRequest& request) const {
    Request r = objectRequest("PUT", request.bucket, request.key);
    r.headers.emplace_back("x-amz-copy-source", copySource(request.bucket, request.sourceBucket, request.sourceKey));
    r.headers.emplace_back("content-type", "binary/octet-stream");
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, true)) return failure<CopyObjectResult>(error);
    CopyObjectResult result;
    std::string why;
    if (!xml::readCopyResult(response.body, &result.eTag, &result.lastModified, &why))
        return badAnswer<CopyObjectResult>(response, why);
    return success(std::move(result));
}

// A POST to "?uploads" on the key; the upload id comes from the XML answer.
Result<CreateMultipartUploadResult> S3Client::createMultipartUpload(
    const CreateMultipartUploadRequest& request) const {
    Request r = objectRequest("POST", request.bucket, request.key);
    r.query.emplace_back("uploads", "");
    r.headers.emplace_back("content-type",
                           request.contentType.empty() ? "binary/octet-stream" : request.contentType);
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, true)) return failure<CreateMultipartUploadResult>(error);
    CreateMultipartUploadResult result;
    std::string why;
    if (!xml::readInitiateMultipartUploadResult(response.body, &result, &why))
        return badAnswer<CreateMultipartUploadResult>(response, why);
    return success(std::move(result));
}

// The part's ETag is required for completing the upload later, so an answer without one fails.
Result<UploadPartResult> S3Client::uploadPart(const UploadPartRequest& request) const {
    Request r = objectRequest("PUT", request.bucket, request.key);
    r.query.emplace_back("partNumber", std::to_string(request.partNumber));
    r.query.emplace_back("uploadId", request.uploadId);
    r.headers.emplace_back("content-type", "binary/octet-stream");
    r.body = &request.body;
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, false)) return failure<UploadPartResult>(error);
    if (response.eTag.empty()) return badAnswer<UploadPartResult>(response, "no ETag in part answer");
    return success(UploadPartResult{response.eTag});
}

// Copies the source, or only sourceRange of it when given, into one part; the ETag comes from the
// XML answer, not the header.
Result<UploadPartCopyResult> S3Client::uploadPartCopy(const UploadPartCopyRequest& request) const {
    Request r = objectRequest("PUT", request.bucket, request.key);
    r.query.emplace_back("partNumber", std::to_string(request.partNumber));
    r.query.emplace_back("uploadId", request.uploadId);
    r.headers.emplace_back("x-amz-copy-source", copySource(request.bucket, request.sourceBucket, request.sourceKey));
    if (!request.sourceRange.empty()) r.headers.emplace_back("x-amz-copy-source-range", request.sourceRange);
    r.headers.emplace_back("content-type", "binary/octet-stream");
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, true)) return failure<UploadPartCopyResult>(error);
    UploadPartCopyResult result;
    std::string why;
    if (!xml::readCopyResult(response.body, &result.eTag, &result.lastModified, &why))
        return badAnswer<UploadPartCopyResult>(response, why);
    return success(std::move(result));
}

// A 200 answer may still report a late failure as an error document, which failed() catches.
Result<CompleteMultipartUploadResult> S3Client::completeMultipartUpload(
    const CompleteMultipartUploadRequest& request) const {
    Request r = objectRequest("POST", request.bucket, request.key);
    r.query.emplace_back("uploadId", request.uploadId);
    r.ownedBody = xml::completeBody(request.parts);
    r.headers.emplace_back("content-type", "application/xml");
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, true)) return failure<CompleteMultipartUploadResult>(error);
    CompleteMultipartUploadResult result;
    std::string why;
    if (!xml::readCompleteMultipartUploadResult(response.body, &result, &why))
        return badAnswer<CompleteMultipartUploadResult>(response, why);
    return success(std::move(result));
}

// A DELETE with the upload id; the answer carries no XML to parse.
Result<NoResult> S3Client::abortMultipartUpload(const AbortMultipartUploadRequest& request) const {
    Request r = objectRequest("DELETE", request.bucket, request.key);
    r.query.emplace_back("uploadId", request.uploadId);
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, false)) return failure<NoResult>(error);
    return success(NoResult{});
}

// A plain DELETE on the key; any 2xx status counts as success.
Result<NoResult> S3Client::deleteObject(const DeleteObjectRequest& request) const {
    Request r = objectRequest("DELETE", request.bucket, request.key);
    Response response;
    mImpl->send(r, response);
    Error error;
    if (failed(response, &error, false)) return failure<NoResult>(error);
    return success(NoResult{});
}

} // namespace kz::s3
