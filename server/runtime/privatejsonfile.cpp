/*
 * Reads and writes the JSON state files through openPrivateFile, which refuses files that are not
 * private. A load reads the whole text before parsing it and maps each open result to a status. A
 * save writes the writer's complete text to "<path>.tmp", closes it and renames it over the path.
 * On any failure after the temporary file was made, that file is deleted.
 */
#include "server/runtime/privatejsonfile.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include <cstring>
#include <string>

namespace kz {

PrivateJsonFile::Status PrivateJsonFile::load(const boost::filesystem::path& path, q7::JsonReader& reader,
                                              bool silent) {
    File file;
    const int opened = openPrivateFile(&file, path, File::kRead, File::kOpenExisting, 0);
    if (opened == kPrivateFileNotPrivate) return InvalidPermissions;
    // Any other failed open counts as FileNotFound only when the file's open status says so; every
    // other failure is FileIOError.
    if (opened != kPrivateFileOpen) return file.openStatus() == File::kNotFound ? FileNotFound : FileIOError;

    std::string text;
    if (!file.read(&text)) return FileIOError;
    file.close();

    // Parse errors come back either as a false return or as a thrown exception; both become
    // InvalidData.
    reader.setUseExceptions(true);
    try {
        if (!reader.loadString(text, silent ? q7::JsonReader::Silent : q7::JsonReader::Report)) return InvalidData;
    } catch (...) {
        return InvalidData;
    }
    return Success;
}

PrivateJsonFile::Status PrivateJsonFile::save(const boost::filesystem::path& path, const q7::json::Writer& writer) {
    // An incomplete document is refused before any file is touched, so the old file stays as it
    // was.
    if (!writer.IsComplete()) return InvalidData;

    boost::filesystem::path temporary(path);
    temporary += ".tmp";
    // A stale temporary file, or a link planted in its place, is replaced by
    // a fresh exclusive create that follows no link.
    File file;
    if (openPrivateFile(&file, temporary, File::kWrite, File::kCreateTruncate, 0) != kPrivateFileOpen)
        return InvalidPermissions;

    const char* text = writer.string();
    bool written = file.write(text, std::strlen(text));
    std::string error;
    if (!written) error = File::getLastErrorMsg();
    // A failed close counts only when the write succeeded, so the logged error text stays that of
    // the first failure.
    if (!file.close() && written) {
        written = false;
        error = File::getLastErrorMsg();
    }
    if (!written) {
        Q7_ERROR("Failed to write to file %s: %s", temporary.c_str(), error.c_str());
        deleteFile(temporary);
        return FileIOError;
    }

    // The old document is replaced only here. If the rename fails, the path keeps its previous
    // content.
    if (!renameAndReplaceFile(temporary, path, error)) {
        Q7_ERROR("Failed to rename file %s->%s: %s", temporary.c_str(), path.c_str(), error.c_str());
        deleteFile(temporary);
        return FileIOError;
    }
    return Success;
}

const char* PrivateJsonFile::errorToString(Status status) {
    switch (status) {
    case Success: return "success";
    case FileNotFound: return "file does not exist";
    case FileIOError: return "file i/o error";
    case InvalidPermissions: return "invalid permissions";
    case InvalidData: return "data is incomplete or cannot be parsed";
    }
    return "unknown error";
}

} // namespace kz
