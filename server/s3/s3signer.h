// AWS Signature Version 4 for S3 requests whose payload is not signed
// ("UNSIGNED-PAYLOAD"): the canonical request, the string to sign and the
// Authorization header. Pure functions, no I/O, so tests can compare each
// step with an independent signer for a fixed time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kz::s3 {

struct SigningInput {
    std::string method;            // "GET", "PUT", ...
    std::string canonicalUri;      // the request path as sent (already URI-encoded)
    // Query parameters as plain text (name, value), any order; encoded and
    // sorted here. A parameter without a value ("uploads", "delete") has an
    // empty value.
    std::vector<std::pair<std::string, std::string>> query;
    // Headers to sign (any case, any order). Must include host,
    // x-amz-date and x-amz-content-sha256.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payloadHash = "UNSIGNED-PAYLOAD";
    std::string amzDate;           // "20261214T155200Z"
    std::string region;
    std::string service = "s3";
};

struct SigningResult {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signedHeaders;
    std::string signature;         // hex
    std::string authorization;     // the Authorization header's value
};

// Signs input with the access key id and secret key. The secret and the
// derived keys are wiped from memory before returning.
SigningResult signV4(const SigningInput& input, const std::string& accessKeyId, const std::string& secretKey);

// "YYYYMMDDTHHMMSSZ" of a time in seconds since the Unix epoch (UTC).
std::string amzDate(int64_t epochSeconds);

// The canonical query string: names and values URI-encoded (RFC 3986, "/"
// encoded too), sorted by name then value, joined with "&".
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// Lower-case hex SHA-256, hex HMAC-SHA256 helpers and base64 MD5 (for
// Content-MD5).
std::string sha256Hex(const std::string& data);
std::string md5Base64(const std::string& data);

} // namespace kz::s3
