// Throughput of the API data types' JSON forms on large requests and
// replies: a "mappings" object of explicit file entries (written by the
// client, read by the server) and a listing reply (read by the client).
//
//   bench_apitypes [entries]     (default 100000)
//
// Each measurement runs in a forked child so its peak resident size is its
// own. Baseline in the same run: python3's json.dumps and json.loads on the
// same texts.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "apiclient/filesrcdata.h"
#include "apiclient/response.h"
#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using tw::bench::Clock;
using tw::bench::inChild;
using tw::bench::peakRssMb;
using tw::bench::readWhole;
using tw::bench::secondsSince;
using tw::bench::writeWhole;

// For i = 123456 the key is "/dst/run-012/shot_01234/frame.123456.exr" (i/10000 = 12, i/100 =
// 1234). Each key holds i, so the keys are unique and the map ends with entries records. src
// replaces the first 4 characters, "/dst", with "/src". size for i = 3 is 3 × 7919 = 23757. access
// alternates 0, 1.
kz::tidewheel::FileMappings makeMappings(uint64_t entries) {
    kz::tidewheel::FileMappings mappings;
    char dst[128];
    for (uint64_t i = 0; i < entries; ++i) {
        std::snprintf(dst, sizeof dst, "/dst/run-%03llu/shot_%05llu/frame.%06llu.exr",
                      static_cast<unsigned long long>(i / 10000), static_cast<unsigned long long>(i / 100),
                      static_cast<unsigned long long>(i));
        kz::tidewheel::FileSrcData& record = mappings[dst];
        record.src = std::string("/src") + (dst + 4);
        record.flags = 4;
        record.size = i * 7919 % 100000000;
        record.mtimeus = 1700000000000000ull + i * 37;
        record.access = static_cast<int32_t>(i % 2);
    }
    return mappings;
}

// A listing reply as a server writes it.
std::string makeListing(uint64_t entries) {
    // Every 50th file (i % 50 == 0, starting at i = 0) has type 2 and the rest have type 4.
    // mtimeus is mtime in microseconds: i = 5 gives 1700000005 and 1700000005000000.
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("success");
    writer.Bool(true);
    writer.Key("message");
    writer.String("");
    writer.Key("return");
    writer.StartObject();
    writer.Key("path");
    writer.String("/data/projects");
    writer.Key("error");
    writer.String("");
    writer.Key("files");
    writer.StartArray();
    char name[64];
    for (uint64_t i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof name, "frame.%06llu.exr", static_cast<unsigned long long>(i));
        writer.StartObject();
        writer.Key("name");
        writer.String(name);
        writer.Key("hash");
        writer.String("");
        writer.Key("type");
        writer.Uint(i % 50 ? 4 : 2);
        writer.Key("feature");
        writer.Uint(0);
        writer.Key("access");
        writer.Int(6);
        writer.Key("size");
        writer.Uint64(i * 7919 % 100000000);
        writer.Key("mtime");
        writer.Int64(1700000000 + static_cast<int64_t>(i));
        writer.Key("mtimeus");
        writer.Uint64((1700000000ull + i) * 1000000);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("supportedHashType");
    writer.StartArray();
    writer.String("md5");
    writer.EndArray();
    writer.EndObject();
    writer.EndObject();
    return writer.string();
}

// Each line is flushed so results show up at once even when stdout is a file or pipe.
void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // strtoull gives 0 for a non-numeric argument, which builds empty texts.
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const double n = static_cast<double>(entries);
    q7::Debug::Settings quiet;
    quiet.outputFile = stderr;
    // Only error-channel messages are kept, and they go to stderr, so stdout carries just the
    // figures.
    quiet.channelMask = q7::Debug::ERROR;
    q7::Debug::configure(quiet);

    // unique_path replaces each % with a random hex digit, giving each run its own directory,
    // which is removed at the end.
    boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("apitypes_bench-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    const std::string mappingsPath = (dir / "mappings.json").string();
    const std::string listingPath = (dir / "listing.json").string();
    // The listing is written before any child forks, so the client reader and python read the same
    // file.
    writeWhole(listingPath, makeListing(entries));

    // The client side: records to text.
    auto write = inChild([&] {
        kz::tidewheel::FileMappings mappings = makeMappings(entries);
        // The records are built before the clock starts, and the file is written after it stops,
        // so only the conversion to text is timed.
        auto start = Clock::now();
        q7::json::Writer writer;
        writer << mappings;
        double seconds = secondsSince(start);
        writeWhole(mappingsPath, writer.string());
        // The third value is the text length in bytes, taken with strlen from the writer's buffer.
        return std::vector<double>{seconds, peakRssMb(), static_cast<double>(std::strlen(writer.string()))};
    });
    // The server side: text to records, parsing included.
    auto read = inChild([&] {
        // The file is read before timing starts. Parsing and the conversion to records are both
        // timed.
        std::string text = readWhole(mappingsPath);
        auto start = Clock::now();
        q7::JsonReader reader(true);
        bool ok = reader.loadString(text, q7::JsonReader::Report);
        kz::tidewheel::FileMappings mappings;
        reader.document() >> mappings;
        double seconds = secondsSince(start);
        // The first value is 1.0 only when parsing reported success and every entry came back.
        // Since the keys are unique, the size must equal entries.
        return std::vector<double>{ok && mappings.size() == entries ? 1.0 : 0.0, seconds, peakRssMb()};
    });
    auto listing = inChild([&] {
        std::string text = readWhole(listingPath);
        auto start = Clock::now();
        q7::JsonReader reader(false);
        bool ok = reader.loadString(text, q7::JsonReader::Report);
        kz::tidewheel::Response response;
        reader.document() >> response;
        kz::tidewheel::FileListing files;
        response.returnValue >> files;
        double seconds = secondsSince(start);
        // The reply's "return" object is converted separately into the file listing. Success
        // requires all entries to be present.
        return std::vector<double>{ok && files.files.size() == entries ? 1.0 : 0.0, seconds, peakRssMb()};
    });

    if (write.size() == 3) {
        // Bytes divided by 1,048,576: 20,971,520 bytes prints 20.0.
        print("apitypes_mappings_text_size", write[2] / (1 << 20), "MB");
        print("apitypes_mappings_write", n / write[0], "entries/s");
        print("apitypes_mappings_write_peak_rss", write[1], "MB");
    }
    // A failed read or listing child prints "failed", while a failed write child prints nothing.
    if (read.size() == 3 && read[0] == 1.0) {
        print("apitypes_mappings_read", n / read[1], "entries/s");
        print("apitypes_mappings_read_peak_rss", read[2], "MB");
    } else {
        std::printf("apitypes_mappings_read: failed\n");
    }
    if (listing.size() == 3 && listing[0] == 1.0) {
        print("apitypes_listing_read", n / listing[1], "entries/s");
        print("apitypes_listing_read_peak_rss", listing[2], "MB");
    } else {
        std::printf("apitypes_listing_read: failed\n");
    }

    // Baseline: the same texts through python3's json module (parse, and
    // for the mappings also the dump of the parsed object).
    const std::string script =
        "import json, resource, sys, time\n"
        "n = int(sys.argv[3])\n"
        "text = open(sys.argv[1]).read()\n"
        "t = time.perf_counter(); doc = json.loads(text); loads = time.perf_counter() - t\n"
        "t = time.perf_counter(); json.dumps(doc, indent=1); dumps = time.perf_counter() - t\n"
        "lt = open(sys.argv[2]).read()\n"
        "t = time.perf_counter(); json.loads(lt); listing = time.perf_counter() - t\n"
        "print(n / dumps, n / loads, n / listing, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)\n";
    const std::string scriptPath = (dir / "baseline.py").string();
    writeWhole(scriptPath, script);
    // The script reads the mappings path, the listing path and the entry count from argv[1],
    // argv[2] and argv[3].
    std::string command =
        "python3 " + scriptPath + " " + mappingsPath + " " + listingPath + " " + std::to_string(entries);
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double dumps = 0, loads = 0, list = 0, rss = 0;
        // The script prints four numbers: the dumps, loads and listing rates, then ru_maxrss /
        // 1024, which is MB where ru_maxrss is in kilobytes. Nothing is printed unless all four
        // are read.
        if (std::fscanf(pipe, "%lf %lf %lf %lf", &dumps, &loads, &list, &rss) == 4) {
            print("baseline_python_json_mappings_dumps", dumps, "entries/s");
            print("baseline_python_json_mappings_loads", loads, "entries/s");
            print("baseline_python_json_listing_loads", list, "entries/s");
            print("baseline_python_json_peak_rss", rss, "MB");
        }
        pclose(pipe);
    }

    boost::system::error_code error;
    // The error_code overload reports failure through error instead of throwing, and the result
    // isn't checked.
    boost::filesystem::remove_all(dir, error);
    return 0;
}
