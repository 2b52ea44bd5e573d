// Prints its arguments so that a test can check what arrived: each argument
// (argv[1] on) followed by a NUL byte. With "--stdin" as the first argument
// that argument is not printed, and everything read from standard input
// follows the arguments, after the marker "<stdin>" and a NUL byte.
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    int first = 1;
    bool echoInput = argc > 1 && std::strcmp(argv[1], "--stdin") == 0;
    if (echoInput) first = 2;
    for (int i = first; i < argc; ++i) {
        std::fwrite(argv[i], 1, std::strlen(argv[i]), stdout);
        std::fputc('\0', stdout);
    }
    if (echoInput) {
        std::fputs("<stdin>", stdout);
        std::fputc('\0', stdout);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
