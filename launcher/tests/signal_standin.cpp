// Stands in for one of the bundle's executables while it is being stopped.
// Usage: <record-file> stay|exit
// Appends "ready <ns>" once its handler is in place and "TERM <ns>" for every SIGTERM (CLOCK_MONOTONIC
// nanoseconds); with "exit" it ends with status 0 on the first SIGTERM, with "stay" it ignores them.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

int recordFile = -1;
bool exitOnTerm = false;

// Async-signal-safe: clock_gettime, write and plain arithmetic only.
void note(const char* what) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                            static_cast<unsigned long long>(now.tv_nsec);
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    } while (ns != 0);
    char line[64];
    size_t length = 0;
    for (const char* c = what; *c != '\0'; ++c) line[length++] = *c;
    line[length++] = ' ';
    while (count > 0) line[length++] = digits[--count];
    line[length++] = '\n';
    [[maybe_unused]] auto written = write(recordFile, line, length);
}

void onTerm(int) {
    note("TERM");
    if (exitOnTerm) _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    recordFile = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (recordFile < 0) return 3;
    exitOnTerm = std::strcmp(argv[2], "exit") == 0;
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    note("ready");
    for (;;) pause();
}
