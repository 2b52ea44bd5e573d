// Arbitrary text through every reader of the API data types, on the root and
// on every node below it, in both error modes:
//   - exceptions off: nothing may leave a reader;
//   - exceptions on: only the documented kinds may leave (the JSON library's
//     two error types and the sandbox readers' plain std::runtime_error);
//   - whatever a reader accepted with exceptions on is written, and that
//     text must read back and write again to the same tree;
//   - sandbox credentials sealed for the state file come back unchanged.
// The unit tests replay this over their golden texts (this file is included
// there), so it must build without libFuzzer too.
#include "apiclient/filesrcdata.h"
#include "apiclient/response.h"
#include "apiclient/sandboxmapping.h"
#include "apiclient/sendrate.h"
#include "apiclient/syncfolderinfo.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"
#include "server/users/sandboxmapping.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace apitypes_fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// The tree written in sorted member order: equal trees, equal text.
inline std::string canonical(const std::string& text) {
    q7::JsonReader reader(false);
    if (!reader.loadString(text, q7::JsonReader::Silent)) fail("written text does not parse", text);
    q7::json::Writer writer;
    writer.write(reader.document());
    return writer.string();
}

// The state file's form of the server mappings. Its writer seals with fresh
// randomness, so it is checked through a round trip: sealed, read back and
// written in the plain form, which must equal the plain form of the input.
struct StoredMappings {
    kz::SandboxMappings all;
};

inline void operator>>(const q7::JsonNode& node, StoredMappings& stored) {
    kz::readStoredSandboxMappings(node, stored.all);
}

inline q7::json::Writer& operator<<(q7::json::Writer& writer, const StoredMappings& stored) {
    q7::json::Writer sealed;
    if (!kz::writeStoredSandboxMappings(sealed, stored.all)) fail("sealing failed", "");
    q7::JsonReader reader(sealed.string(), true);
    kz::SandboxMappings back;
    kz::readStoredSandboxMappings(reader.document(), back);
    q7::json::Writer plain;
    plain << stored.all;
    q7::json::Writer unsealed;
    unsealed << back;
    if (std::string(plain.string()) != unsealed.string()) fail("sealed credentials do not come back", plain.string());
    return writer << back;
}

template <typename T>
std::string writeRecord(const T& record) {
    using kz::tidewheel::operator<<;
    q7::json::Writer writer;
    writer << record;
    return writer.string();
}

// Reads text with exceptions on; true when the reader accepted it.
template <typename T>
bool readStrict(const std::string& text, T& record) {
    q7::JsonReader reader(true);
    try {
        reader.loadString(text, q7::JsonReader::Silent);
        reader.document() >> record;
        return true;
    } catch (const q7::JsonRuntimeError&) {
    } catch (const q7::JsonOutOfBoundsError&) {
    } catch (const std::runtime_error& error) {
        if (typeid(error) != typeid(std::runtime_error)) fail("undocumented exception", error.what());
    }
    return false;
}

template <typename T, bool Writable>
void check(const q7::JsonNode& lax, const q7::JsonNode* strictNode, const std::string& strictText) {
    T record{};
    try {
        lax >> record;
    } catch (const std::exception& error) {
        fail("reader threw with exceptions off", error.what());
    }
    if (!strictNode) return;
    const q7::JsonNode& strict = *strictNode;
    T accepted{};
    bool ok = false;
    try {
        strict >> accepted;
        ok = true;
    } catch (const q7::JsonRuntimeError&) {
    } catch (const q7::JsonOutOfBoundsError&) {
    } catch (const std::runtime_error& error) {
        if (typeid(error) != typeid(std::runtime_error)) fail("undocumented exception", error.what());
    }
    if constexpr (Writable) {
        if (!ok) return;
        // Written, read back and written again: the same tree.
        const std::string first = writeRecord(accepted);
        T again{};
        if (!readStrict(first, again)) fail("written record does not read back", first + "\nfrom\n" + strictText);
        const std::string second = writeRecord(again);
        if (canonical(first) != canonical(second)) fail("unstable record", first + "\n---\n" + second);
    }
}

inline void allReaders(const q7::JsonNode& lax, const q7::JsonNode* strict, const std::string& text) {
    namespace tw = kz::tidewheel;
    check<tw::SendRate, true>(lax, strict, text);
    check<tw::FileSrcData, true>(lax, strict, text);
    check<tw::FileMappings, true>(lax, strict, text);
    check<tw::Response, false>(lax, strict, text);
    check<tw::FileListing, false>(lax, strict, text);
    check<kz::Stat, false>(lax, strict, text);
    check<tw::SandboxMapping::Path, true>(lax, strict, text);
    check<tw::SandboxMapping, true>(lax, strict, text);
    check<tw::SandboxMappings, true>(lax, strict, text);
    check<kz::SandboxMapping::Path, true>(lax, strict, text);
    check<kz::SandboxMapping, true>(lax, strict, text);
    check<kz::SandboxMappings, true>(lax, strict, text);
    check<StoredMappings, true>(lax, strict, text);
    check<tw::SyncFolderInfo::RemoteFolder, true>(lax, strict, text);
    check<tw::SyncFolderInfo::RemoteFolders, false>(lax, strict, text);
    check<tw::SyncFolderInfo, true>(lax, strict, text);
}

// Every reader on one node, read in both error modes. strict is null when
// the text only loads without exceptions (a repeated member name).
inline void checkNode(const q7::JsonNode& lax, const q7::JsonNode* strict) {
    std::string text;
    {
        q7::json::Writer writer;
        writer.write(lax);
        text = writer.string();
    }
    allReaders(lax, strict, text);
}

inline int run(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every record nests less deeply than this.
    tw::fuzz::forEachNodeInBothModes(text, 8, checkNode);
    return 0;
}

} // namespace apitypes_fuzz

#ifndef APITYPES_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return apitypes_fuzz::run(data, size);
}
#endif
