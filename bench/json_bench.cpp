// JSON reader and writer throughput on a generated manifest-like document.
//
//   bench_json [megabytes]     (default 200)
//
// Every measurement runs in a forked child so that its peak resident size
// is its own: the parent stays small and only generates the file. Baselines
// on the same file in the same run: RapidJSON's SAX parser with a handler
// that does nothing (the parsing floor) and python3's json.load.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "arch/Debug.h"
#include "arch/JsonRapidJson.h"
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

// A manifest-like document: an object with a few header members and a long
// array of file records, written in the system's layout without holding the
// whole text.
uint64_t generate(const std::string& path, uint64_t targetBytes) {
    // A file that cannot be opened ends the run at once, because every later figure depends on it.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::abort();
    uint64_t written = 0;
    // Every byte passes through here, so written is the document's exact size, which both ends the
    // loop and is returned.
    auto put = [&](const char* text, size_t length) {
        std::fwrite(text, 1, length, out);
        written += length;
    };
    // The fixed header members come first, and the "files" array is opened here; the closing bytes
    // at the end finish it.
    const char* head = "{\n \"manifestId\": \"4f2a9c0e1b7d4e6f8a3c5b2d1e0f9a8b\",\n \"version\": 3,\n"
                       " \"userData\": {\n  \"origin\": \"bench\"\n },\n \"files\": [";
    put(head, std::strlen(head));
    char record[512];
    // The loop stops only once written reaches targetBytes. The file therefore overshoots the
    // target by less than one record plus the closing 3 bytes. With a target of 0, no record is
    // written and the array stays empty.
    for (uint64_t i = 0; written < targetBytes; ++i) {
        // Each record after the first begins with ", " so the array stays valid JSON. The fields
        // are derived from i: for i = 12345 the path is run-0001/shot_000123/frame.12345, and
        // sparse is true only when i % 3 == 0.
        int n = std::snprintf(record, sizeof record,
                              "%s{\n   \"path\": \"projects/run-%04llu/shot_%06llu/frame.%05llu.exr\",\n"
                              "   \"size\": %llu,\n   \"mtime\": %llu,\n   \"mode\": 420,\n"
                              "   \"rate\": %.6f,\n   \"hash\": \"%016llx%016llx\",\n"
                              "   \"blocks\": [%llu, %llu, %llu],\n   \"sparse\": %s\n  }",
                              i ? ", " : "", static_cast<unsigned long long>(i / 10000),
                              static_cast<unsigned long long>(i / 100), static_cast<unsigned long long>(i),
                              static_cast<unsigned long long>(i * 7919 % 100000000),
                              static_cast<unsigned long long>(1700000000000000ull + i * 37),
                              static_cast<double>(i % 1000) / 7.0,
                              static_cast<unsigned long long>(i * 0x9e3779b97f4a7c15ull),
                              static_cast<unsigned long long>(~i * 0xc2b2ae3d27d4eb4full),
                              static_cast<unsigned long long>(i % 64), static_cast<unsigned long long>(i % 256),
                              static_cast<unsigned long long>(i % 4096), i % 3 ? "false" : "true");
        put(record, static_cast<size_t>(n));
    }
    put("]\n}", 3);
    std::fclose(out);
    return written;
}

// RapidJSON's BaseReaderHandler accepts every event and does nothing with it, so the timed SAX
// parse measures parsing alone.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<char>, NullHandler> {};

// The line is flushed at once, so none of it is left in the buffer when the measurements fork.
void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // strtoull yields 0 for a non-numeric argument, which produces the empty-array document
    // described above.
    uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    // Only errors are reported, and they go to stderr, so stdout carries nothing but the figures.
    q7::Debug::Settings quiet;
    quiet.outputFile = stderr;
    quiet.channelMask = q7::Debug::ERROR;
    q7::Debug::configure(quiet);

    // Each % becomes a random hex digit, which keeps separate runs from sharing a directory.
    boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("json_bench-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    const std::string path = (dir / "manifest.json").string();
    // The MiB figure is the size actually written, not the requested one, and it is the numerator
    // of every parse rate.
    const double mb = static_cast<double>(generate(path, megabytes << 20)) / (1 << 20);
    print("json_document_size", mb, "MB");

    // Reader from memory: the text is read first, then parsed into nodes.
    auto memory = inChild([&] {
        std::string text = readWhole(path);
        q7::JsonReader reader(false);
        auto start = Clock::now();
        bool ok = reader.loadString(text, q7::JsonReader::Silent);
        double parse = secondsSince(start);
        // The source text is freed before the write, so the peak does not gain the writer's output
        // on top of both the text and the nodes.
        text = std::string();
        start = Clock::now();
        q7::json::Writer writer;
        writer.write(reader.document());
        // The write time includes this strlen, and the write rate is the output size in MiB
        // divided by that time.
        size_t outBytes = std::strlen(writer.string());
        double write = secondsSince(start);
        // The layout is ok flag, parse seconds, peak MB, write seconds, output MiB; the size check
        // below relies on these five slots.
        return std::vector<double>{ok ? 1.0 : 0.0, parse, peakRssMb(), write,
                                   static_cast<double>(outBytes) / (1 << 20)};
    });
    auto file = inChild([&] {
        q7::JsonReader reader(false);
        auto start = Clock::now();
        bool ok = reader.load(path);
        double parse = secondsSince(start);
        return std::vector<double>{ok ? 1.0 : 0.0, parse, peakRssMb()};
    });
    auto sax = inChild([&] {
        std::string text = readWhole(path);
        NullHandler handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(text.c_str());
        // The clock starts after the file is read into memory, so the floor excludes disk reading,
        // as the memory reader's figure does.
        auto start = Clock::now();
        bool ok = !reader.Parse<0>(stream, handler).IsError();
        return std::vector<double>{ok ? 1.0 : 0.0, secondsSince(start)};
    });

    // A result of another size, or a first slot other than 1, is reported as failed instead of
    // printing figures.
    if (memory.size() == 5 && memory[0] == 1.0) {
        print("json_parse_memory", mb / memory[1], "MB/s");
        print("json_parse_memory_peak_rss", memory[2], "MB");
        print("json_write", memory[4] / memory[3], "MB/s");
    } else {
        std::printf("json_parse_memory: failed\n");
    }
    if (file.size() == 3 && file[0] == 1.0) {
        print("json_parse_file", mb / file[1], "MB/s");
        print("json_parse_file_peak_rss", file[2], "MB");
    } else {
        std::printf("json_parse_file: failed\n");
    }
    // A failed SAX baseline prints no line at all.
    if (sax.size() == 2 && sax[0] == 1.0) print("baseline_rapidjson_sax_null_handler", mb / sax[1], "MB/s");

    // The script times only json.load on the file named by its first argument and prints the
    // seconds.
    std::string python = "python3 -c \"import json,sys,time\nwith open(sys.argv[1]) as f:\n"
                         " t=time.perf_counter(); json.load(f); print(time.perf_counter()-t)\" " +
                         path;
    if (FILE* pipe = popen(python.c_str(), "r")) {
        double seconds = 0;
        // If nothing can be read, or the time is not positive, the baseline line is left out.
        if (std::fscanf(pipe, "%lf", &seconds) == 1 && seconds > 0)
            print("baseline_python_json_load", mb / seconds, "MB/s");
        pclose(pipe);
    }

    // The error_code overload means a failed cleanup does not throw, and the exit status stays 0.
    boost::system::error_code error;
    boost::filesystem::remove_all(dir, error);
    return 0;
}
