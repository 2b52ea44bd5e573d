// Stand-in for the chunk cache until the page file and the download cache
// exist: checks the page file as init must (it is opened, never created, and
// must hold the cache size), then lets it go. No chunk cache is kept, so the
// cache reports 0, 0 and false.
#include "server/s3/s3manager.h"

#include "arch/File.h"


namespace kz {

Response S3Manager::initCache(const std::string& pageFilePath, uint64_t cacheSize) {
    if (pageFilePath.empty()) return Response();
    File file;
    uint64_t size = 0;
    if (!file.open(pageFilePath, File::kReadWrite, File::kOpenExisting) || !file.size(&size)) {
        return Response("Failed to open cloud page file " + pageFilePath + ": " + File::getLastErrorMsg(),
                        OperationFailed);
    }
    if (size < cacheSize) {
        return Response("Cloud page file is too small. Expected at least " + std::to_string(cacheSize) + " bytes.",
                        OperationFailed);
    }
    MemoryMappedFile mapping;
    if (!mapping.mapFile(std::move(file), MemoryMappedFile::kReadWrite, 0, cacheSize)) {
        return Response("Failed to access cloud page file " + pageFilePath + ": " +
                            MemoryMappedFile::getLastErrorMsg(),
                        OperationFailed);
    }
    return Response();
}

uint64_t S3Manager::getCacheSize() const { return 0; }
uint64_t S3Manager::getCacheHighWatermark() const { return 0; }
bool S3Manager::isCacheFull() const { return false; }

} // namespace kz
