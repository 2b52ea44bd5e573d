// Hostile JSON text: the reader must never crash, and whatever it accepts
// must be written as text that reads back to the same tree. Numbers are
// parsed at RapidJSON's normal precision (parse flags 0), which is not
// always correctly rounded: a double written in its shortest form may read
// back a few units in the last place away, so doubles are compared within
// kMaxUlps and everything else exactly; a double that overflowed to
// infinity is written as null. The same bytes read from a file
// must give the same outcome as from memory.
#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string sPath;

constexpr int64_t kMaxUlps = 3;

// Position of a double on a line where neighbours differ by one.
int64_t ordered(double d) {
    int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
}

// "-0" reads as an Integer and is written as 0, which reads back unsigned.
q7::JsonNode::ScalarValueTag numberTag(const q7::JsonNode& node) {
    if (node.scalarTag() == q7::JsonNode::Integer && node.intValue() >= 0) return q7::JsonNode::UnsignedInteger;
    return node.scalarTag();
}

bool sameTree(const q7::JsonNode& a, const q7::JsonNode& b) {
    // A literal just beyond the double range reads as infinity (only an
    // exponent above 308 is refused), and the writer writes that as null.
    if (a.scalarTag() == q7::JsonNode::Double && !std::isfinite(a.doubleValue())) return b.isNull();
    if (a.type() != b.type() || numberTag(a) != numberTag(b) || a.text() != b.text() || a.size() != b.size())
        return false;
    if (a.scalarTag() == q7::JsonNode::Double) {
        int64_t distance = ordered(a.doubleValue()) - ordered(b.doubleValue());
        if (distance < -kMaxUlps || distance > kMaxUlps) return false;
    } else if (a.valueWord() != b.valueWord()) {
        return false;
    }
    for (size_t i = 0; i < a.elements().size(); ++i) {
        if (!sameTree(*a.elements()[i], *b.elements()[i])) return false;
    }
    auto left = a.members().begin();
    for (const auto& [key, child] : b.members()) {
        if (left->first != key || !sameTree(*left->second, *child)) return false;
        ++left;
    }
    return true;
}

std::string writeTree(const q7::JsonNode& node) {
    q7::json::Writer writer;
    writer.write(node);
    return writer.string();
}

// Typed reads walk every conversion path; with exceptions off they must
// never throw.
void readEverything(const q7::JsonNode& node) {
    bool b;
    int i;
    unsigned u;
    unsigned short us;
    long l;
    unsigned long ul;
    float f;
    double d;
    std::string s;
    node >> b;
    node >> i;
    node >> u;
    node >> us;
    node >> l;
    node >> ul;
    node >> f;
    node >> d;
    node >> s;
    std::vector<std::string> strings;
    node >> strings;
    std::map<std::string, float> floats;
    node >> floats;
    (void)node.value("a", i, {0, 10});
    (void)node.enumValue("e", 0, 3, i);
    (void)node.findViaPath("a/b");
    (void)node.toString();
    for (const q7::JsonNode* element : node.elements()) readEverything(*element);
    for (const auto& member : node.members()) readEverything(*member.second);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    q7::Debug::Settings settings;
    settings.channelMask = 0;
    settings.outputFile = nullptr;
    q7::Debug::configure(settings);
    char name[] = "/tmp/json_reader_fuzz_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    sPath = name;
    std::atexit([] { unlink(sPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    q7::JsonReader reader(false);
    bool loaded = reader.loadString(text, q7::JsonReader::Silent);
    const std::string first = writeTree(reader.document());
    readEverything(reader.document());

    if (loaded) {
        q7::JsonReader again(false);
        if (!again.loadString(first, q7::JsonReader::Silent)) {
            std::fprintf(stderr, "written text does not parse:\n%s\n", first.c_str());
            std::abort();
        }
        if (!sameTree(reader.document(), again.document())) {
            std::fprintf(stderr, "unstable:\n%s\n---\n%s\n", first.c_str(),
                         writeTree(again.document()).c_str());
            std::abort();
        }
        q7::JsonNode copy(reader.document());
        if (writeTree(copy) != first) std::abort();
    }

    // With exceptions on, only the documented kinds may leave the reader.
    q7::JsonReader strict(true);
    try {
        strict.loadString(text, q7::JsonReader::Report);
        readEverything(strict.document());
    } catch (const std::runtime_error&) {
    } catch (const q7::JsonOutOfBoundsError&) {
    }

    // The file path must agree with the in-memory path.
    FILE* file = std::fopen(sPath.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    q7::JsonReader fromFile(false);
    bool fileLoaded = fromFile.load(sPath);
    if (fileLoaded != loaded) std::abort();
    if (writeTree(fromFile.document()) != first) std::abort();
    return 0;
}
