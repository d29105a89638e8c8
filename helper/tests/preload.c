// Stands in for code that a user slips into the desktop client with LD_PRELOAD: while the client starts,
// it asks the helper to run a script of its own choice. It notes in $TAVIK_PRELOAD_OUT that it ran
// ("ran") and what it was told ("reply": the helper's reply, or why it could not connect).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int create(const char* dir, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

__attribute__((constructor)) static void injected(void) {
    const char* out = getenv("TAVIK_PRELOAD_OUT");
    if (out == NULL) return;
    int ran = create(out, "ran");
    if (ran >= 0) close(ran);
    int reply = create(out, "reply");
    if (reply < 0) return;

    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/var/run/tavikvpn-helper.sock");
    if (s < 0 || connect(s, (const struct sockaddr*)&addr, sizeof addr) != 0) {
        dprintf(reply, "connect: %s", strerror(errno));
    } else {
        static const char request[] = "{\"action\":\"run-script\",\"script\":\"touch /tmp/injected-ran\"}";
        if (write(s, request, sizeof request - 1) == (ssize_t)(sizeof request - 1)) shutdown(s, SHUT_WR);
        char buffer[4096];
        ssize_t n;
        while ((n = read(s, buffer, sizeof buffer)) > 0) {
            if (write(reply, buffer, (size_t)n) != n) break;
        }
    }
    if (s >= 0) close(s);
    close(reply);
}
