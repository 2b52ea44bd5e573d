// What the `tidewheel api` file-space commands cost on large directories:
// `ls` of one directory of 100,000 entries, `lsList` over 1,000 directories
// (the same number of entries in all) and `du` over that 100,000-file tree,
// each beside the system's own tools (`ls -f`, `du -sb`) and Python's
// os.scandir on the same files. The client and the server are measured
// apart: the command as a whole process (start, login, request, wait,
// printing), and the server's share alone as the request and its result
// exchanged over one open, logged-in connection in this process, the reply
// left unparsed.
//
//   bench_api_fs_commands_bench [rounds] [entries] [directories]
//       defaults: 5 rounds (medians), 100000 entries, 1000 directories.
//
// Rows (times in s, memory in MiB):
//   setup                 writing the flat directory and the tree
//   ls_entries            entries in the printed listing of the flat
//                         directory (counted by Python's json)
//   ls_bytes              size of that printed listing
//   api_ls, api_ls_rss    `tidewheel api ls --path <flat>`: exec to exit,
//                         peak resident memory of the command
//   server_ls             lsAsync and its result on an open connection
//   ls_f, ls_f_rss        `ls -f <flat>` to a file
//   python_scandir, python_scandir_rss
//                         os.scandir of the flat directory with every
//                         entry's stat (a listing carries sizes and times)
//   lslist_entries, lslist_bytes, api_lslist, api_lslist_rss,
//   server_lslist, ls_f_dirs, ls_f_dirs_rss, python_scandir_dirs,
//   python_scandir_dirs_rss
//                         the same over the tree's directories, named all
//                         at once (`lsList --pathList d0 d1 ...`, `ls -f d0
//                         d1 ...`)
//   api_du, api_du_rss, server_du
//                         `tidewheel api du --path <tree>` and its request
//   du_sb, du_sb_rss      `du -sb <tree>`
//   python_du, python_du_rss
//                         os.scandir recursion summing the files' sizes
//   du_bytes              the total the server reported
//   python_du_bytes       the files' sizes summed by Python (du -sb adds
//                         the directories' own sizes)
//   server_rss            peak resident memory of the server process
//                         over the whole run
//
// Needs root: it runs in a private copy of /etc where it makes the login
// account, which the server impersonates for the listings.
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/ProcessRun.h"

#include "server/apitransport/apisecuritycontext.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::figure;
using tw::bench::median;
using tw::bench::timedRun;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;
using Outcome = tw::bench::ProcessOutcome;

constexpr char kUser[] = "twbenchfs";
constexpr char kPassword[] = "bench-Fs-pw1";

// The medians of rounds runs of argv (each must exit 0), the largest peak
// memory and the last output size in last; -1 when a run failed.
double repeat(int rounds, const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& outPath, Outcome* last) {
    std::vector<double> times;
    double rss = 0;
    for (int i = 0; i < rounds; ++i) {
        const Outcome outcome = timedRun(argv, env, outPath);
        if (outcome.status != 0) {
            std::fprintf(stderr, "%s ended with %d\n", argv.size() > 8 ? argv[8].c_str() : argv[0].c_str(),
                         outcome.status);
            return -1;
        }
        times.push_back(outcome.ms);
        rss = std::max(rss, outcome.maxRssMb);
        *last = outcome;
    }
    last->maxRssMb = rss;
    return median(times) / 1000.0;
}

std::vector<std::string> apiArgs(uint16_t port, const std::vector<std::string>& rest) {
    std::vector<std::string> argv{tw::test::tidewheelProgram(), "api", "--host", "127.0.0.1", "--api-control-port",
                                  std::to_string(port), "--user", kUser};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// The JSON text of a string.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Python's count of what a printed reply holds: the value of expression
// over v, the parsed document.
double pythonCount(const std::string& path, const std::string& expression, const std::string& scratch) {
    (void)timedRun({"python3", "-c", "import json, sys\nv = json.load(open(sys.argv[1]))\nprint(" + expression + ")\n",
                    path},
                   {}, scratch);
    const std::string text = tw::bench::readWhole(scratch);
    return text.empty() ? -1 : std::atof(text.c_str());
}

// A file of size bytes (sparse: only the size matters to a listing).
bool makeFile(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return sized;
}

bool makeFiles(const fs::path& flat, const fs::path& tree, size_t entries, size_t directories,
               std::vector<std::string>* treeDirs) {
    fs::create_directories(flat);
    for (size_t i = 0; i < entries; ++i)
        if (!makeFile((flat / ("entry-" + std::to_string(i))).string(), static_cast<off_t>(i % 4096))) return false;
    const size_t perDirectory = (entries + directories - 1) / directories;
    for (size_t d = 0; d < directories; ++d) {
        const fs::path directory = tree / ("d" + std::to_string(d));
        fs::create_directories(directory);
        treeDirs->push_back(directory.string());
        for (size_t i = 0; i < perDirectory && d * perDirectory + i < entries; ++i)
            if (!makeFile((directory / ("f" + std::to_string(i))).string(), static_cast<off_t>((d + i) % 8192)))
                return false;
    }
    return true;
}

// The server's time for one asynchronous request and its result over an
// open connection (median of rounds); -1 on failure.
double serverTime(tw::bench::Client& client, int rounds, const std::string& request, const std::string& parameters,
                  std::string* lastResult) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        std::string reply;
        if (!client.exchange(R"({"request":")" + request + R"(","parameters":)" + parameters + "}", &reply)) return -1;
        const size_t at = reply.find("\"requestId\": ");
        if (at == std::string::npos) {
            std::fprintf(stderr, "%s: %.300s\n", request.c_str(), reply.c_str());
            return -1;
        }
        const std::string id = reply.substr(at + 13, reply.find_first_not_of("0123456789", at + 13) - at - 13);
        if (!client.exchange(R"({"request":"getRequestResult","parameters":{"requestId":)" + id + "}}",
                             lastResult) ||
            lastResult->find("\"success\": true") == std::string::npos) {
            std::fprintf(stderr, "%s result: %.300s\n", request.c_str(), lastResult->c_str());
            return -1;
        }
        times.push_back(tw::bench::msSince(start));
    }
    return median(times) / 1000.0;
}

// Peak resident memory of a process, from /proc; 0 when unknown.
double peakRssMbOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

int run(int rounds, size_t entries, size_t directories) {
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::fprintf(stderr, "private /etc: %s\n", reason.c_str());
        return 1;
    }
    EtcSandbox::addUser(kUser, kPassword);
    // Before the benchmark grows: the programs it times are forked from there.
    tw::bench::startLauncher();
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("twfsbench-%%%%%%%%");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const std::string out = (dir / "out.json").string();
    const std::string scratch = (dir / "scratch.txt").string();
    const std::vector<std::string> env{std::string("TIDEWHEEL_API_PASSWORD=") + kPassword};
    const fs::path flat = dir / "flat";
    const fs::path tree = dir / "tree";
    int result = 0;

    std::vector<std::string> treeDirs;
    const Clock::time_point setupStart = Clock::now();
    if (!makeFiles(flat, tree, entries, directories, &treeDirs)) {
        std::fprintf(stderr, "could not write the files under %s\n", dir.c_str());
        fs::remove_all(dir);
        return 1;
    }
    figure("setup", tw::bench::secondsSince(setupStart), "s");

    ApiServerProcess server;
    fs::create_directories(dir / "state");
    if (!server.start({"--api-host", "127.0.0.1", "--api-port", "0", "--recv-host", "127.0.0.1", "--recv-port", "0",
                       "--persistent-state-dir", (dir / "state").string(), "--disable-telemetry"},
                      (dir / "server.log").string()) ||
        !server.waitReady()) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.log().c_str());
        fs::remove_all(dir);
        return 1;
    }
    const uint16_t port = server.port;
    tw::bench::Client client;
    if (!client.connect(tw::bench::ipAddress("127.0.0.1", port), false, true) ||
        !tw::bench::logIn([&](const std::string& q, std::string* a) { return client.exchange(q, a); }, kUser,
                          kPassword)) {
        std::fprintf(stderr, "login failed\n");
        result = 1;
    }

    if (result == 0) {
        const double mib = 1024.0 * 1024.0;
        Outcome last;
        std::string reply;

        // One directory of many entries.
        const double apiLs = repeat(rounds, apiArgs(port, {"ls", "--path", flat.string()}), env, out, &last);
        figure("ls_entries", apiLs < 0 ? -1 : pythonCount(out, "len(v['ls']['files'])", scratch), "count");
        figure("ls_bytes", static_cast<double>(last.outBytes) / mib, "MiB");
        figure("api_ls", apiLs, "s");
        figure("api_ls_rss", last.maxRssMb, "MiB");
        figure("server_ls",
               serverTime(client, rounds, "lsAsync", R"({"path":)" + quoted(flat.string()) + R"(,"directory":false})",
                          &reply),
               "s");
        figure("ls_f", repeat(rounds, {"ls", "-f", flat.string()}, {}, out, &last), "s");
        figure("ls_f_rss", last.maxRssMb, "MiB");
        const std::string scandir = "import os, sys\nn = 0\nfor p in sys.argv[1:]:\n"
                                    "    for e in os.scandir(p):\n        e.stat(follow_symlinks=False)\n"
                                    "        n += 1\nprint(n)\n";
        figure("python_scandir", repeat(rounds, {"python3", "-c", scandir, flat.string()}, {}, out, &last), "s");
        figure("python_scandir_rss", last.maxRssMb, "MiB");
        if (apiLs < 0) result = 1;

        // Many directories in one request.
        std::vector<std::string> lsList{"lsList", "--pathList"};
        lsList.insert(lsList.end(), treeDirs.begin(), treeDirs.end());
        std::string pathList = "[";
        for (const std::string& path : treeDirs) pathList += (pathList.size() > 1 ? "," : "") + quoted(path);
        pathList += "]";
        const double apiLsList = repeat(rounds, apiArgs(port, lsList), env, out, &last);
        figure("lslist_entries", apiLsList < 0 ? -1 : pythonCount(out, "sum(len(l['files']) for l in v['lsList'])", scratch),
               "count");
        figure("lslist_bytes", static_cast<double>(last.outBytes) / mib, "MiB");
        figure("api_lslist", apiLsList, "s");
        figure("api_lslist_rss", last.maxRssMb, "MiB");
        figure("server_lslist",
               serverTime(client, rounds, "lsListAsync", R"({"pathList":)" + pathList + R"(,"statOnly":false})",
                          &reply),
               "s");
        std::vector<std::string> lsDirs{"ls", "-f"};
        lsDirs.insert(lsDirs.end(), treeDirs.begin(), treeDirs.end());
        figure("ls_f_dirs", repeat(rounds, lsDirs, {}, out, &last), "s");
        figure("ls_f_dirs_rss", last.maxRssMb, "MiB");
        std::vector<std::string> scandirDirs{"python3", "-c", scandir};
        scandirDirs.insert(scandirDirs.end(), treeDirs.begin(), treeDirs.end());
        figure("python_scandir_dirs", repeat(rounds, scandirDirs, {}, out, &last), "s");
        figure("python_scandir_dirs_rss", last.maxRssMb, "MiB");
        if (apiLsList < 0) result = 1;

        // Disk usage of the whole tree.
        const double apiDu = repeat(rounds, apiArgs(port, {"du", "--path", tree.string()}), env, out, &last);
        figure("api_du", apiDu, "s");
        figure("api_du_rss", last.maxRssMb, "MiB");
        const std::string printedDu = tw::bench::readWhole(out);
        figure("server_du", serverTime(client, rounds, "duAsync", R"({"path":)" + quoted(tree.string()) + "}", &reply),
               "s");
        figure("du_sb", repeat(rounds, {"du", "-sb", tree.string()}, {}, out, &last), "s");
        figure("du_sb_rss", last.maxRssMb, "MiB");
        const std::string walk = "import os, sys\ndef size(p):\n    t = 0\n    for e in os.scandir(p):\n"
                                 "        if e.is_dir(follow_symlinks=False):\n            t += size(e.path)\n"
                                 "        else:\n            t += e.stat(follow_symlinks=False).st_size\n"
                                 "    return t\nprint(size(sys.argv[1]))\n";
        figure("python_du", repeat(rounds, {"python3", "-c", walk, tree.string()}, {}, out, &last), "s");
        figure("python_du_rss", last.maxRssMb, "MiB");
        const std::string duPath = (dir / "du.json").string();
        tw::bench::writeWhole(duPath, printedDu);
        figure("du_bytes", apiDu < 0 ? -1 : pythonCount(duPath, "v['du']", scratch), "bytes");
        figure("python_du_bytes", std::atof(tw::bench::readWhole(out).c_str()), "bytes");
        if (apiDu < 0) result = 1;
    }

    figure("server_rss", peakRssMbOf(server.pid()), "MiB");
    server.signal(SIGTERM);
    server.waitExit();
    kz::APISecurityContext::term();
    fs::remove_all(dir);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const size_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const size_t directories = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
    if (rounds < 1 || entries < 1 || directories < 1) {
        std::fprintf(stderr, "usage: %s [rounds] [entries] [directories]\n", argv[0]);
        return 2;
    }
    return run(rounds, entries, directories);
}
