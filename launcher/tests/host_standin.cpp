// Stands in for the application host: records what it was started with in the file that
// TAVIK_TEST_RECORD names, one "key=value" line per item, then exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    const char* record = std::getenv("TAVIK_TEST_RECORD");
    if (record == nullptr) return 2;
    std::FILE* out = std::fopen(record, "w");
    if (out == nullptr) return 3;
    char cwd[4096];
    std::fprintf(out, "pid=%d\n", static_cast<int>(getpid()));
    std::fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    std::fprintf(out, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg=%s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env=%s\n", *e);
    return std::fclose(out) == 0 ? 0 : 4;
}
