// The object-storage manager's chunk cache, complete: the page file, the
// download cache and the store of suspended uploads. Members are destroyed
// in reverse order, so the page file, to which the other two give their
// chunks back, goes last.
#pragma once

#include "server/s3/s3cache.h"
#include "server/s3/s3manager.h"
#include "server/s3/s3pagefile.h"
#include "server/s3/s3upload.h"

#include <memory>

namespace kz {

class S3Manager::Cache {
public:
    std::unique_ptr<s3::MemPageFile> pageFile;
    std::unique_ptr<s3::TLRU> downloads;
    std::unique_ptr<s3::UploadLRU> uploads;
};

} // namespace kz
