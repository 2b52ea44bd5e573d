// The readers of the object store's XML answers on arbitrary bytes. The
// first byte picks the reader. Checks that nothing crashes, that a reader
// either succeeds or says why, and that an accepted listing keeps its
// promise to have a continuation token when it is truncated.
#include "server/s3/s3xml.h"

#include <cstdlib>
#include <string>
#include <string_view>

using namespace kz::s3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    bool ok = false;
    switch (data[0] % 6) {
    case 0: {
        ListObjectsResult r;
        ok = xml::readListBucketResult(body, &r, &why);
        if (ok && r.isTruncated && r.nextContinuationToken.empty()) std::abort();
        break;
    }
    case 1: {
        Error e;
        xml::readError(body, &e);
        return 0;
    }
    case 2: {
        CreateMultipartUploadResult r;
        ok = xml::readInitiateMultipartUploadResult(body, &r, &why);
        if (ok && r.uploadId.empty()) std::abort();
        break;
    }
    case 3: {
        CompleteMultipartUploadResult r;
        ok = xml::readCompleteMultipartUploadResult(body, &r, &why);
        break;
    }
    case 4: {
        std::string eTag, modified;
        ok = xml::readCopyResult(body, &eTag, &modified, &why);
        if (ok && eTag.empty()) std::abort();
        break;
    }
    default: {
        DeleteObjectsResult r;
        ok = xml::readDeleteResult(body, &r, &why);
        break;
    }
    }
    if (!ok && why.empty()) std::abort();
    return 0;
}
