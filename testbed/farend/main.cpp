// tavik-farend: the test far end as a program, for shell scripts and the demo. It starts the far end,
// writes a client configuration file when asked, prints "READY {json}" on standard output once it listens,
// serves one-line commands on a Unix control socket, logs to standard error, and stops cleanly on SIGTERM or
// SIGINT.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "testbed/farend/control.hpp"
#include "testbed/farend/options.hpp"

namespace tavik_testbed::farend {
namespace {

namespace log = tavik_base::log;
constexpr const char* kTarget = "tavik_testbed::farend";

// The control socket: any number of clients, each sending commands one per line and reading one line back.
class ControlServer {
public:
    // The order is fixed: remove a stale socket, bind, listen, open the wake pipe, and start the
    // thread last, because serve() polls both the listening socket and the pipe. The far end is
    // kept by reference and must outlive the returned server.
    static tavik_base::Result<std::unique_ptr<ControlServer>> start(FarEnd& fe, const std::string& path) {
        sockaddr_un addr{};
        // A path exactly as long as sun_path is refused too, because the closing NUL needs a byte;
        // the zeroed addr supplies it after the memcpy below.
        if (path.size() >= sizeof addr.sun_path) return tavik_base::fail("control socket path too long: {}", path);
        struct stat st {};
        // Only a stale socket is replaced; anything else at the path is left alone.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return tavik_base::fail("{} exists and is not a socket", path);
            ::unlink(path.c_str());
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return tavik_base::fail("control socket: {}", std::strerror(errno));
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        // 0777 & ~0177 leaves 0600. The mask must be in force when bind creates the socket file,
        // and as it belongs to the whole process it is put back right after.
        const mode_t old = ::umask(0177);  // the socket is the owner's alone
        const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::umask(old);
        if (bound != 0 || ::listen(fd, 16) != 0) {
            // Saved first, because close may overwrite errno.
            const std::string why = std::strerror(errno);
            ::close(fd);
            return tavik_base::fail("control socket {}: {}", path, why);
        }
        // From here the object owns fd and the path, so the early return below cleans up through
        // the destructor, which skips pipe ends still at -1 and a thread that was never started.
        std::unique_ptr<ControlServer> s(new ControlServer(fe, path, fd));
        if (::pipe2(s->wake_, O_CLOEXEC) != 0) return tavik_base::fail("pipe: {}", std::strerror(errno));
        s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
        return s;
    }

    ~ControlServer() {
        // The byte wakes serve() from its endless poll. The join comes before any descriptor is
        // closed, because the thread uses them and clients_ without a lock.
        if (thread_.joinable()) {
            (void)::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (auto& [fd, pending] : clients_) ::close(fd);
        ::close(listen_fd_);
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
        ::unlink(path_.c_str());
    }

private:
    ControlServer(FarEnd& fe, std::string path, int fd) : fe_(fe), path_(std::move(path)), listen_fd_(fd) {}

    // Runs on thread_ alone, so commands from different clients never overlap. The poll list is
    // rebuilt each round: index 0 is the wake pipe, 1 the listening socket, 2 and up the clients.
    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (const auto& [fd, pending] : clients_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            if (fds[1].revents & POLLIN) {
                const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The new client is not in fds yet and is polled from the next round on. A failed
                // accept is passed over.
                if (c >= 0) clients_[c] = {};
            }
            // Walks the fds snapshot rather than clients_, so erasing a client does not disturb
            // the loop. Hang-ups and errors also go to read_client, where the read shows whether
            // the client is gone.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (!read_client(fds[i].fd)) {
                    ::close(fds[i].fd);
                    clients_.erase(fds[i].fd);
                }
            }
        }
    }

    // Answers every complete line received; false when the client has gone.
    bool read_client(int fd) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        std::string& pending = clients_[fd];
        pending.append(buf, static_cast<std::size_t>(n));
        // 1 << 20 is 1048576 bytes. The test comes before the split into lines, so it counts
        // complete lines as well as a partial one.
        if (pending.size() > (1 << 20)) return false;
        // One read may bring several lines or a part of one: "a\nb\nc" gives two replies and
        // leaves "c" in pending for the next read.
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::string reply = control_command(fe_, line) + "\n";
            // send may take only part of the reply, so off advances until all of it is out.
            // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE.
            for (std::size_t off = 0; off < reply.size();) {
                const ssize_t w = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (w <= 0) return false;
                off += static_cast<std::size_t>(w);
            }
        }
        return true;
    }

    FarEnd& fe_;
    std::string path_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    // Client descriptor to the bytes received after its last complete line.
    std::map<int, std::string> clients_;
    std::thread thread_;
};

// The file may carry a user token or a license key: the owner's alone.
tavik_base::Result<void> write_private_file(const std::string& path, const std::string& content) {
    // O_NOFOLLOW fails if the last path component is a symbolic link. The mode given here counts
    // only when open creates the file, so the fchmod below also narrows one that already existed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tavik_base::fail("{}: {}", path, std::strerror(errno));
    ::fchmod(fd, 0600);
    std::size_t off = 0;
    // A write may be cut short or interrupted, so the loop goes on from off until everything is
    // written.
    while (off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return tavik_base::fail("{}: {}", path, why);
        }
        off += static_cast<std::size_t>(n);
    }
    // close can report a write error that was held back until now, so it too decides success.
    if (::close(fd) != 0) return tavik_base::fail("{}: {}", path, std::strerror(errno));
    return {};
}

// READY is printed only after the far end, the configuration file and the control socket are in
// place, so a script that has read it can use all three. A failure before that ends the program
// with a non-zero status.
int run(int argc, char** argv) {
    auto parsed = parse_command_line(argc, argv);
    if (!parsed) {
        // Text that comes with status 0 is not an error and goes to standard output.
        std::fputs(parsed.error().text.c_str(), parsed.error().status == 0 ? stdout : stderr);
        return parsed.error().status;
    }
    const ProgramOptions& p = *parsed;
    std::vector<std::string> notices;
    auto filter = log::program_filter(std::getenv("TAVIK_LOG"), p.verbose, &notices);
    for (const auto& n : notices) std::fprintf(stderr, "%s\n", n.c_str());
    log::install(log::FdSink::for_fd(STDERR_FILENO, std::move(filter)));

    // Every thread inherits the mask, so the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto started = FarEnd::start(p.far_end);
    if (!started) {
        std::fprintf(stderr, "tavik-farend: %s\n", started.error().message().c_str());
        return 1;
    }
    auto fe = std::move(started).value();
    if (p.config_out) {
        if (auto ok = write_private_file(*p.config_out, fe->client_config_json(p.config) + "\n"); !ok) {
            std::fprintf(stderr, "tavik-farend: config file %s\n", ok.error().message().c_str());
            return 1;
        }
    }
    std::unique_ptr<ControlServer> control;
    if (p.control) {
        auto server = ControlServer::start(*fe, *p.control);
        if (!server) {
            std::fprintf(stderr, "tavik-farend: %s\n", server.error().message().c_str());
            return 1;
        }
        control = std::move(server).value();
    }

    std::string ready = fe->ready_json();
    // Drops the closing brace so that two more members fit in: {"a":1} becomes
    // {"a":1,"config_out":null,"control":null}. The "}}}" in the format is the end of a
    // placeholder and one escaped brace.
    ready.pop_back();
    ready += fmt::format(",\"config_out\":{},\"control\":{}}}",
                         p.config_out ? tavik_base::json::to_string(*p.config_out) : "null",
                         p.control ? tavik_base::json::to_string(*p.control) : "null");
    std::printf("READY %s\n", ready.c_str());
    // Standard output is block-buffered on a pipe, so without the flush a waiting script would not
    // see the line.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    TAVIK_LOG_INFO(kTarget, "stopping", log::field("signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    // The control server goes first: its thread runs commands on *fe, and its destructor joins
    // that thread.
    control.reset();
    fe.reset();
    return 0;
}

}  // namespace
}  // namespace tavik_testbed::farend

int main(int argc, char** argv) { return tavik_testbed::farend::run(argc, argv); }
