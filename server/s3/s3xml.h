// Readers of the XML documents S3 answers with, and the writers of the two
// request bodies that are XML. The input is outside data: each reader
// bounds the document's size and nesting and answers false with a reason
// instead of failing hard on anything malformed.
#pragma once

#include "server/s3/s3client.h"

#include <string>
#include <string_view>

namespace kz::s3::xml {

// Larger answers are refused (a listing page of 1000 keys of 1 KiB each
// stays well below).
constexpr size_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
constexpr int MAX_DEPTH = 16;

// An <Error> document: true and *error filled (code, message) when the body
// is one, false otherwise (no XML, another root element, malformed).
bool readError(std::string_view body, Error* error);

bool readListBucketResult(std::string_view body, ListObjectsResult* result, std::string* why);
bool readInitiateMultipartUploadResult(std::string_view body, CreateMultipartUploadResult* result, std::string* why);
bool readCompleteMultipartUploadResult(std::string_view body, CompleteMultipartUploadResult* result,
                                       std::string* why);
// CopyObjectResult and CopyPartResult (same fields).
bool readCopyResult(std::string_view body, std::string* eTag, std::string* lastModified, std::string* why);
bool readDeleteResult(std::string_view body, DeleteObjectsResult* result, std::string* why);

// Text escaped for XML character data.
std::string escape(std::string_view text);

// The bodies of DeleteObjects and CompleteMultipartUpload.
std::string deleteBody(const std::vector<std::string>& keys, bool quiet);
std::string completeBody(const std::vector<CompletedPart>& parts);

} // namespace kz::s3::xml
