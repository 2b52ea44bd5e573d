#include "server/s3/s3client.h"

namespace kz::s3 {

Body Body::fromString(std::string_view bytes) {
    Body body;
    if (!bytes.empty()) body.mPieces.push_back({bytes.data(), bytes.size()});
    body.mSize = bytes.size();
    return body;
}

Body Body::fromPieces(std::vector<Piece> pieces) {
    Body body;
    for (const auto& piece : pieces) body.mSize += piece.size;
    body.mPieces = std::move(pieces);
    return body;
}

Body Body::fromStream(std::istream* stream, uint64_t length) {
    Body body;
    body.mStream = stream;
    body.mSize = length;
    return body;
}

class S3Client::Impl {
public:
    Credentials credentials;
    ClientConfig config;
};

namespace {
template <typename T>
Result<T> notYet() {
    Result<T> r;
    r.error.message = "S3 client not built yet";
    return r;
}
} // namespace

S3Client::S3Client(Credentials credentials, ClientConfig config) : mImpl(std::make_unique<Impl>()) {
    mImpl->credentials = std::move(credentials);
    mImpl->config = std::move(config);
}
S3Client::~S3Client() = default;

const ClientConfig& S3Client::config() const { return mImpl->config; }
std::string S3Client::defaultAgent() { return "tw-s3/1"; }

Result<ListObjectsResult> S3Client::listObjectsV2(const ListObjectsRequest&) const { return notYet<ListObjectsResult>(); }
Result<GetObjectResult> S3Client::getObject(const GetObjectRequest&) const { return notYet<GetObjectResult>(); }
Result<GetObjectResult> S3Client::getObjectInto(const GetObjectRequest&, char*, uint64_t) const { return notYet<GetObjectResult>(); }
Result<PutObjectResult> S3Client::putObject(const PutObjectRequest&) const { return notYet<PutObjectResult>(); }
Result<DeleteObjectsResult> S3Client::deleteObjects(const DeleteObjectsRequest&) const { return notYet<DeleteObjectsResult>(); }
Result<CopyObjectResult> S3Client::copyObject(const CopyObjectRequest&) const { return notYet<CopyObjectResult>(); }
Result<CreateMultipartUploadResult> S3Client::createMultipartUpload(const CreateMultipartUploadRequest&) const { return notYet<CreateMultipartUploadResult>(); }
Result<UploadPartResult> S3Client::uploadPart(const UploadPartRequest&) const { return notYet<UploadPartResult>(); }
Result<UploadPartCopyResult> S3Client::uploadPartCopy(const UploadPartCopyRequest&) const { return notYet<UploadPartCopyResult>(); }
Result<CompleteMultipartUploadResult> S3Client::completeMultipartUpload(const CompleteMultipartUploadRequest&) const { return notYet<CompleteMultipartUploadResult>(); }
Result<NoResult> S3Client::abortMultipartUpload(const AbortMultipartUploadRequest&) const { return notYet<NoResult>(); }
Result<NoResult> S3Client::deleteObject(const DeleteObjectRequest&) const { return notYet<NoResult>(); }

std::string decodeListedKey(std::string_view listed) { return std::string(listed); }
std::string uriEncode(std::string_view text, bool) { return std::string(text); }
std::string_view keyAsSent(std::string_view key) {
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    return key;
}

} // namespace kz::s3
