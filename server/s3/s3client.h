// A small S3 client of our own: the operations the object-storage service
// sends, over libcurl, signed with SigV4 (payload unsigned), answers read
// with expat.
//
// One S3Client serves one set of connection settings and credentials; it is
// shared by every thread that needs those settings (the client cache hands
// it out). Every operation is safe to call from any thread at once: a call
// takes an idle curl handle from the client's pool (at most
// maxConnections at a time, further callers wait), sends exactly one
// request (no retries: callers that retry do it themselves) and gives the
// handle back, so connections are reused across calls.
//
// The client reads no environment variable and no profile file: every
// setting comes from ClientConfig, and curl is told explicitly which proxy
// to use (none by default), so http_proxy, https_proxy, all_proxy and
// no_proxy have no effect.
//
// Keys are passed as plain text (never pre-encoded). One leading "/" of a
// key is dropped, as object stores address "/a" and "a" differently and the
// callers hand over resolved paths that may start with one. Keys are
// URI-encoded (RFC 3986, "/" kept) in the request path and the signature;
// a copy source is encoded the same way, since S3 decodes it.
//
// Secrets (secret key, session token, proxy password) and the Authorization
// header never appear in an Error or in a log line.
#pragma once

#include "arch/Clock.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kz::s3 {

// Connection settings of one client. Empty texts keep the default.
struct ClientConfig {
    std::string userAgent;
    // "http" or "https" (default); applies to an endpoint override given
    // without a scheme and to the default AWS endpoint.
    std::string scheme;
    // Signing region; "us-east-1" when empty.
    std::string region;
    // "host[:port]" or "scheme://host[:port]"; the AWS endpoint of the
    // region when empty.
    std::string endpointOverride;
    // Virtual-host addressing puts the bucket in the host name
    // ("bucket.host"); path style puts it first in the path ("host/bucket").
    bool useVirtualAddressing = true;

    // Proxy: used only when proxyHost is set. proxyScheme "http" (default)
    // or "https"; proxyPort 0 means the scheme's default.
    std::string proxyScheme;
    std::string proxyHost;
    uint32_t proxyPort = 0;
    std::string proxyUserName;
    std::string proxyPassword;

    bool verifySSL = true;
    std::string caPath;
    std::string caFile;

    uint32_t maxConnections = 128;
    uint32_t requestTimeoutMs = 60000;
    uint32_t connectTimeoutMs = 30000;

    // Test seams. The clock gives the signing time (its wall clock); null
    // means the real clock. resolve entries are handed to curl as
    // CURLOPT_RESOLVE ("host:port:address"), so a virtual-host name can
    // reach a loopback server without touching the resolver.
    const kz::Clock* clock = nullptr;
    std::vector<std::string> resolve;
};

// Static credentials; sessionToken may be empty.
struct Credentials {
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;
};

// A failed call. code is S3's error code ("NoSuchKey", "NoSuchUpload"; what
// the SDK calls the exception name), empty when the answer carried none
// (a transport failure, an error without a readable body). httpStatus is 0
// when no answer arrived.
struct Error {
    std::string code;
    std::string message;
    int httpStatus = 0;

    bool isNoSuchUpload() const { return code == "NoSuchUpload"; }
};

// The answer of one call: the result, or the error.
template <typename T>
struct Result {
    bool ok = false;
    T value{};
    Error error;

    explicit operator bool() const { return ok; }
};

// A request body: empty, bytes owned by the caller (a list of pieces sent
// back to back) or a seekable stream of a known length. Nothing is copied:
// the pieces and the stream must stay valid for the call. A stream is
// rewound to its start at the beginning of each call, so the same body
// serves every attempt of a caller that retries.
class Body {
public:
    struct Piece {
        const char* data;
        uint64_t size;
    };

    Body() = default;
    static Body fromString(std::string_view bytes);
    static Body fromPieces(std::vector<Piece> pieces);
    static Body fromStream(std::istream* stream, uint64_t length);

    uint64_t size() const { return mSize; }
    bool isStream() const { return mStream != nullptr; }
    const std::vector<Piece>& pieces() const { return mPieces; }
    std::istream* stream() const { return mStream; }

private:
    std::vector<Piece> mPieces;
    std::istream* mStream = nullptr;
    uint64_t mSize = 0;
};

// ListObjectsV2. Keys, prefixes and the echoed prefix in the result are
// kept as listed: with encodingTypeUrl they are URL-encoded and the caller
// decodes them (decodeListedKey).
struct ListObjectsRequest {
    std::string bucket;
    std::string prefix;
    std::string delimiter;
    std::string continuationToken;
    bool encodingTypeUrl = true;
    uint32_t maxKeys = 0; // 0: the service's default page size
};

struct ListedObject {
    std::string key;
    uint64_t size = 0;
    std::string eTag; // with its double quotes, as listed
    std::string lastModified;
};

struct ListObjectsResult {
    std::vector<ListedObject> objects;
    std::vector<std::string> commonPrefixes;
    std::string prefix; // echoed by the answer
    std::string delimiter;
    std::string encodingType;
    uint64_t keyCount = 0;
    bool isTruncated = false;
    std::string nextContinuationToken;
};

// GetObject. range is the Range header ("bytes=0-99"), empty for the whole
// object.
struct GetObjectRequest {
    std::string bucket;
    std::string key;
    std::string range;
};

struct GetObjectResult {
    std::string body; // getObject only; getObjectInto writes to the caller's buffer
    uint64_t contentLength = 0;
    std::string contentRange;
    std::string eTag;
};

struct PutObjectRequest {
    std::string bucket;
    std::string key;
    std::string contentType; // "binary/octet-stream" when empty
    Body body;
};

struct PutObjectResult {
    std::string eTag;
};

struct DeleteObjectsRequest {
    std::string bucket;
    std::vector<std::string> keys; // at most 1000, as S3 allows
    bool quiet = false;
};

// One key the service could not delete.
struct DeleteObjectError {
    std::string key;
    std::string code;
    std::string message;
};

struct DeleteObjectsResult {
    std::vector<std::string> deleted;
    std::vector<DeleteObjectError> errors;
};

// CopyObject within or across buckets. sourceBucket empty means bucket.
struct CopyObjectRequest {
    std::string bucket;
    std::string key;
    std::string sourceBucket;
    std::string sourceKey;
};

struct CopyObjectResult {
    std::string eTag;
    std::string lastModified;
};

struct CreateMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string contentType; // no Content-Type header when empty
};

struct CreateMultipartUploadResult {
    std::string uploadId;
};

struct UploadPartRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
    uint32_t partNumber = 0; // from 1
    Body body;
};

struct UploadPartResult {
    std::string eTag;
};

struct UploadPartCopyRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
    uint32_t partNumber = 0;
    std::string sourceBucket; // bucket when empty
    std::string sourceKey;
    std::string sourceRange; // "bytes=first-last"; the whole object when empty
};

struct UploadPartCopyResult {
    std::string eTag;
    std::string lastModified;
};

struct CompletedPart {
    uint32_t partNumber = 0;
    std::string eTag;
};

struct CompleteMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
    std::vector<CompletedPart> parts; // sent in this order
};

struct CompleteMultipartUploadResult {
    std::string eTag;
    std::string location;
};

struct AbortMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
};

struct DeleteObjectRequest {
    std::string bucket;
    std::string key;
};

struct NoResult {};

class S3Client {
public:
    S3Client(Credentials credentials, ClientConfig config);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    Result<ListObjectsResult> listObjectsV2(const ListObjectsRequest& request) const;
    Result<GetObjectResult> getObject(const GetObjectRequest& request) const;
    // Writes the body into dest, which holds exactly length bytes: a body
    // of any other length is an error (a short read must not pass as data).
    Result<GetObjectResult> getObjectInto(const GetObjectRequest& request, char* dest, uint64_t length) const;
    Result<PutObjectResult> putObject(const PutObjectRequest& request) const;
    Result<DeleteObjectsResult> deleteObjects(const DeleteObjectsRequest& request) const;
    Result<CopyObjectResult> copyObject(const CopyObjectRequest& request) const;
    Result<CreateMultipartUploadResult> createMultipartUpload(const CreateMultipartUploadRequest& request) const;
    Result<UploadPartResult> uploadPart(const UploadPartRequest& request) const;
    Result<UploadPartCopyResult> uploadPartCopy(const UploadPartCopyRequest& request) const;
    Result<CompleteMultipartUploadResult> completeMultipartUpload(const CompleteMultipartUploadRequest& request) const;
    Result<NoResult> abortMultipartUpload(const AbortMultipartUploadRequest& request) const;
    Result<NoResult> deleteObject(const DeleteObjectRequest& request) const;

    const ClientConfig& config() const;

    // What this layer calls itself in a user agent ("tw-s3/1 libcurl/8.x").
    static std::string defaultAgent();

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// A key as listed with URL encoding, as text: every "+" becomes a blank,
// then percent escapes are decoded. A malformed escape is kept as it is.
std::string decodeListedKey(std::string_view listed);

// Encodes text for a request path or a signature: RFC 3986 unreserved
// characters stay, "/" stays when keepSlash, every other byte becomes %XX.
std::string uriEncode(std::string_view text, bool keepSlash);

// The key as sent: without one leading "/".
std::string_view keyAsSent(std::string_view key);

} // namespace kz::s3
