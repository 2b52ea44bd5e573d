/*
 * Builds a Signature Version 4 authorisation in fixed steps. Headers are lower-cased, trimmed and
 * sorted into the canonical header block and the signed-header list. The query is encoded and
 * sorted. These, with the method, URI and payload hash, form the canonical request. Its SHA-256
 * hash, together with the date and the credential scope, forms the string to sign. An HMAC chain
 * started from the secret, over the date, region, service and "aws4_request", yields the signing
 * key. OpenSSL does the hashing and HMAC; hex is encoded here.
 */
#include "server/s3/s3signer.h"

#include "server/s3/s3client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace kz::s3 {

namespace {

// Lower-case hex, high nibble first. Example: byte 0xA5 becomes "a5".
std::string hex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// HMAC-SHA256 into out (32 bytes).
void hmac(const unsigned char* key, size_t keySize, const std::string& data, unsigned char* out) {
    // len receives the digest length; for SHA-256 it is always 32, matching out.
    unsigned int len = 32;
    HMAC(EVP_sha256(), key, static_cast<int>(keySize), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Header values are signed with surrounding blanks removed and inner runs
// of blanks folded to one, as the service canonicalises them.
std::string trimValue(const std::string& value) {
    // Example: "  a \t b  " becomes "a b". A blank is written only before the next non-blank, and
    // never at the start, so both leading and trailing runs are dropped.
    std::string out;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

} // namespace

std::string sha256Hex(const std::string& data) {
    unsigned char digest[32];
    unsigned int len = 0;
    // The digest length comes back in len (32 for SHA-256), and hex encodes exactly that many
    // bytes.
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

std::string md5Base64(const std::string& data) {
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    // 16 digest bytes encode to 24 base64 characters plus the NUL that EVP_EncodeBlock writes, so
    // 32 bytes are enough. n does not count the NUL.
    unsigned char encoded[32];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

std::string amzDate(int64_t epochSeconds) {
    const time_t t = static_cast<time_t>(epochSeconds);
    struct tm tmUtc {};
    // gmtime_r converts to UTC into caller storage, so concurrent signers do not share a buffer.
    gmtime_r(&t, &tmUtc);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tmUtc);
    return buf;
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    // Encoding comes before sorting, so the order follows the encoded bytes. Pair ordering sorts
    // by name, then by value, so duplicate names stay in a fixed order.
    for (const auto& [name, value] : query) encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

SigningResult signV4(const SigningInput& input, const std::string& accessKeyId, const std::string& secretKey) {
    SigningResult result;

    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(input.headers.size());
    for (const auto& [name, value] : input.headers) headers.emplace_back(lower(name), trimValue(value));
    // Sorting after lower-casing orders names regardless of their input case. Duplicate names stay
    // as separate lines.
    std::sort(headers.begin(), headers.end());

    std::string canonicalHeaders;
    for (const auto& [name, value] : headers) {
        canonicalHeaders += name;
        canonicalHeaders += ':';
        canonicalHeaders += value;
        canonicalHeaders += '\n';
        if (!result.signedHeaders.empty()) result.signedHeaders += ';';
        result.signedHeaders += name;
    }

    // canonicalHeaders already ends in a newline, so the extra "\n" leaves an empty line before
    // the signed-header list.
    result.canonicalRequest = input.method + "\n" + input.canonicalUri + "\n" + canonicalQuery(input.query) + "\n" +
                              canonicalHeaders + "\n" + result.signedHeaders + "\n" + input.payloadHash;

    // The first 8 characters of amzDate are its YYYYMMDD part, which is used both in the scope and
    // as the first HMAC input.
    const std::string date = input.amzDate.substr(0, 8);
    const std::string scope = date + "/" + input.region + "/" + input.service + "/aws4_request";
    result.stringToSign =
        "AWS4-HMAC-SHA256\n" + input.amzDate + "\n" + scope + "\n" + sha256Hex(result.canonicalRequest);

    // Each HMAC's 32-byte output is the key for the next one, narrowing the secret to this date,
    // region and service.
    std::string seed = "AWS4" + secretKey;
    unsigned char kDate[32], kRegion[32], kService[32], kSigning[32], signature[32];
    hmac(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), date, kDate);
    hmac(kDate, 32, input.region, kRegion);
    hmac(kRegion, 32, input.service, kService);
    hmac(kService, 32, "aws4_request", kSigning);
    hmac(kSigning, 32, result.stringToSign, signature);
    // Only the final signature leaves the function in any form; the seed and intermediate keys are
    // wiped first.
    OPENSSL_cleanse(seed.data(), seed.size());
    OPENSSL_cleanse(kDate, sizeof(kDate));
    OPENSSL_cleanse(kRegion, sizeof(kRegion));
    OPENSSL_cleanse(kService, sizeof(kService));
    OPENSSL_cleanse(kSigning, sizeof(kSigning));

    result.signature = hex(signature, sizeof(signature));
    result.authorization = "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + scope +
                           ", SignedHeaders=" + result.signedHeaders + ", Signature=" + result.signature;
    return result;
}

} // namespace kz::s3
