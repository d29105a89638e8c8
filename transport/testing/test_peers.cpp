/*
 * Builds the peers that transport tests connect to: self-signed certificates on disk, child server
 * processes, and in-process sockets and threads on loopback. A test typically makes a TempDir, a
 * key and a TestCert, then hands the certificate to a server class whose constructor returns once
 * the port is known or held by the server. Child servers run through Process, which reads their
 * start-up lines from a pipe; ForgedKeyServer runs on TcpListener's thread instead. Set-up
 * failures throw through die, and destructors stop the children and threads. A small
 * bounds-checked reader also takes captured ClientHello records apart.
 */
#include "transport/testing/test_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavik_transport::testing {

namespace {

// Throws rather than exits, so members already built are destroyed on the way out: a server
// constructor that gives up after starting its child still has that child stopped by Process's
// destructor.
[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what);
}

// Takes the oldest entry from the calling thread's OpenSSL error queue for the message, so it must
// run on the thread that made the failing call.
void check(bool ok, const char* what) {
    if (!ok) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        die(std::string(what) + ": " + buf);
    }
}

// The environment variable wins over the path compiled in, which lets a built test find its data
// in a source tree elsewhere.
std::string testdata_dir() {
    if (const char* src = std::getenv("TAVIK_SOURCE_DIR")) return std::string(src) + "/transport/testdata";
    return TAVIK_TRANSPORT_TESTDATA;
}

}  // namespace

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavik-transport-XXXXXX").string();
    // mkdtemp overwrites the six X's in place with a unique suffix, hence the writable buffer; the
    // name is right to keep only after the call.
    if (mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void EvpPkeyFree::operator()(EVP_PKEY* k) const {
    EVP_PKEY_free(k);
}

KeyPtr generate_key(KeyKind kind) {
    KeyPtr key(kind == KeyKind::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
    check(key != nullptr, "key generation");
    return key;
}

// Leaves the names at their defaults, so the dates are all that differs from an ordinary CertSpec;
// other_name_cert does the reverse and keeps the default dates.
CertSpec expired_cert() {
    return {.valid_from = -std::chrono::hours(48), .valid_until = -std::chrono::hours(24)};
}

CertSpec other_name_cert() {
    return {.common_name = "other.example", .dns_names = {"other.example"}};
}

// Fills in an X.509 v3 certificate, signs it with its own key, writes both as PEM under `name` in
// `dir`, then derives the DER form and the pin. A second call with the same `name` and directory
// overwrites the first pair of files.
TestCert make_cert(const TempDir& dir, const std::string& name, EVP_PKEY* key, const CertSpec& spec) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    check(x != nullptr, "X509_new");
    X509_set_version(x.get(), X509_VERSION_3);
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The shift clears the top bit of the random 64-bit value, so the serial fits in eight bytes
    // of DER without a leading zero byte to keep it positive.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
    // The spec's times are offsets in seconds from now: the default valid_from of minus one hour
    // gives -3600, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(spec.valid_from.count()));
    X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(spec.valid_until.count()));
    X509_NAME* subject = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate self-issued. The name is copied here,
    // so the common name has to be in place already.
    X509_set_issuer_name(x.get(), subject);
    X509_set_pubkey(x.get(), key);
    if (!spec.dns_names.empty()) {
        std::string san;
        // Builds OpenSSL's configuration syntax: names a.example and b.example give
        // "DNS:a.example,DNS:b.example". With no names the extension is left out altogether, as an
        // empty list would not parse.
        for (const auto& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
        check(ext != nullptr, "subjectAltName");
        X509_add_ext(x.get(), ext, -1);
        // X509_add_ext stored a copy, so this one still belongs to us.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field above; a change made after it
    // would leave the signature invalid.
    check(X509_sign(x.get(), key, EVP_sha256()) > 0, "X509_sign");

    TestCert out;
    out.cert_path = dir.file(name + ".crt");
    out.key_path = dir.file(name + ".key");
    FILE* f = std::fopen(out.cert_path.c_str(), "w");
    check(f != nullptr && PEM_write_X509(f, x.get()) == 1, "write certificate");
    std::fclose(f);
    f = std::fopen(out.key_path.c_str(), "w");
    check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    std::fclose(f);

    // The first call, without a buffer, returns just the length. The second writes the bytes and
    // advances the pointer it is given, so it gets the copy `p` and not the vector's own pointer.
    int len = i2d_X509(x.get(), nullptr);
    out.der.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.der.data();
    i2d_X509(x.get(), &p);
    unsigned int digest_len = 0;
    // The pin is the SHA-256 of the whole DER certificate, not of its public key: two certificates
    // made for the same key have different pins.
    EVP_Digest(out.der.data(), out.der.size(), out.pin.data(), &digest_len, EVP_sha256(), nullptr);
    return out;
}

// ---------------------------------------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, bool quiet) {
    // Built before the fork: the child of a process with threads may not allocate before it execs, since
    // another thread may have held the allocator's lock at the fork (seen as a child of an ASan build
    // spinning in malloc for ever).
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    // Close-on-exec on both ends keeps them out of the program started here and out of children
    // started later. A stray copy of the write end would hold back end-of-file on the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
        // Has the kernel kill the child if its parent goes away without running the destructor, as
        // in a crash. Linux ties this to the thread that forked, so the thread creating a Process
        // should outlive it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The duplicate does not inherit close-on-exec, so standard output stays open across the
        // exec while the original pipe ends close.
        dup2(fds[1], STDOUT_FILENO);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        // Reached when the exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and flush a second time; the parent then sees end
        // of output.
        _exit(127);
    }
    // With the parent's copy of the write end gone, read returns 0 once the child and its heirs
    // have closed theirs, which is how wait_for_line notices a child that died early.
    close(fds[1]);
    out_fd_ = fds[0];
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Collects the exit status so no zombie remains, and means that the child has ended, and
        // let go of its port, by the time destruction is over.
        waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

// Lines that do not match are dropped for good, while text after the match stays in pending_ for
// the next call. With "a\nPORT 5\nx" buffered and the prefix "PORT ", "a" is discarded, "PORT 5"
// returned and "x" kept. Callers must therefore ask for lines in the order the child prints them.
std::optional<std::string> Process::wait_for_line(const std::string& prefix,
                                                  std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // A time-out or an interrupted wait goes round again, and the deadline test above decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string testdata_file(const std::string& name) {
    return testdata_dir() + "/" + name;
}

tavik_base::SocketAddr loopback(std::uint16_t port) {
    return tavik_base::SocketAddr{tavik_base::Ipv4Addr{{127, 0, 0, 1}}, port};
}

namespace {

std::uint16_t port_after_last_colon(const std::string& line) {
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

}  // namespace

OpensslServer::OpensslServer(const TestCert& cert, const std::vector<std::string>& extra_args) {
    std::vector<std::string> argv = {"openssl",      "s_server", "-accept",     "127.0.0.1:0", "-cert",
                                     cert.cert_path, "-key",     cert.key_path, "-www"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<Process>(argv);
    // The server was told to use port 0, so this line is both the sign that it is listening and
    // the one place its real port can be learnt.
    auto line = process_->wait_for_line("ACCEPT ");
    if (!line) die("openssl s_server did not start");
    port_ = port_after_last_colon(*line);
}

PythonWsServer::PythonWsServer(const TempDir& dir, const TestCert& cert, const std::string& mode,
                               const std::string& tls, const std::vector<std::string>& extra)
    : log_path_(dir.file("ws_server_" + mode + ".log")) {
    std::vector<std::string> argv{"/usr/bin/python3", testdata_dir() + "/ws_server.py", "--cert", cert.cert_path,
                                  "--key", cert.key_path, "--log", log_path_, "--mode", mode, "--tls", tls};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv);
    auto line = process_->wait_for_line("PORT ");
    if (!line) die("the Python WebSocket server did not start");
    // Skips the five characters of "PORT ": "PORT 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

// Rereads the log from its start on each round, so the result holds all matches so far: possibly
// more than `count`, or fewer when the time runs out. The file is read at least once, even with a
// limit of zero.
std::vector<std::string> PythonWsServer::events(const std::string& prefix, std::size_t count,
                                                std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<std::string> found;
        std::ifstream in(log_path_);
        std::string line;
        while (std::getline(in, line)) {
            // The added space makes the prefix a whole word: "OPEN" matches "OPEN x" but not
            // "OPENED x".
            if (line.rfind(prefix + " ", 0) == 0) found.push_back(line.substr(prefix.size() + 1));
        }
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---------------------------------------------------------------------------------------------------------

namespace {

tavik_base::SocketAddr loopback_of(bool ipv6, std::uint16_t port) {
    if (!ipv6) return loopback(port);
    tavik_base::Ipv6Addr one;
    one.octets[15] = 1;
    return {one, port};
}

}  // namespace

// The caller owns the returned descriptor. No address-reuse option is set, so binding a port
// another socket holds fails, and QuicServer relies on that to detect its server. Failing to
// create a socket throws, whereas a failed bind returns -1.
int bind_loopback(int type, bool ipv6, std::uint16_t port, tavik_base::SocketAddr* bound) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket failed");
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        sa->sin6_port = htons(port);
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa->sin_port = htons(port);
        len = sizeof *sa;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    // Reads the address back because, for port 0, the system picked the port during bind.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const std::uint16_t got = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (bound != nullptr) *bound = loopback_of(ipv6, got);
    return fd;
}


SilentUdpPort::SilentUdpPort(bool ipv6) {
    // Being bound matters: datagrams to a closed port would draw an ICMP "port unreachable" and
    // fail the client early, whereas here they queue without an answer.
    fd_ = bind_loopback(SOCK_DGRAM, ipv6, 0, &address_);
    if (fd_ < 0) die("udp bind failed");
}

SilentUdpPort::~SilentUdpPort() {
    close(fd_);
}

bool SilentUdpPort::received(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    // Polls without reading, so the datagram stays queued and later calls give true again.
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

QuicServer::QuicServer(const TestCert& cert, bool ipv6, std::uint16_t port) {
    // gtlsserver takes no port of the system's choosing: take one the system gives out, let it go, start
    // the server on it and wait until the server holds it (our own bind then fails). Should another
    // process take the port meanwhile, try another.
    for (int attempt = 0; attempt < (port == 0 ? 5 : 1); ++attempt) {
        if (port == 0) {
            int fd = bind_loopback(SOCK_DGRAM, ipv6, 0, &address_);
            if (fd < 0) die("udp bind failed");
            close(fd);
        } else {
            address_ = loopback_of(ipv6, port);
        }
        process_ = std::make_unique<Process>(std::vector<std::string>{
            "gtlsserver", "-q", ipv6 ? "::1" : "127.0.0.1", std::to_string(address_.port), cert.key_path,
            cert.cert_path}, /*quiet=*/true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int again = bind_loopback(SOCK_DGRAM, ipv6, address_.port, nullptr);
            if (again < 0) return;  // the server holds it
            // The probe succeeded, so the server is not there yet; holding on to the port would
            // keep the server from binding it.
            close(again);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stops and reaps the failed server before the next attempt starts another.
        process_.reset();
    }
    die("gtlsserver did not start");
}

TcpListener::TcpListener(std::function<void(int fd)> serve) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 16) != 0) {
        die("listen failed");
    }
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, since the thread uses listen_fd_ at once. Connections are served in turn;
    // while `serve` runs, further clients wait in the listen backlog.
    thread_ = std::thread([this, serve = std::move(serve)] {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Counted before serving, so accepted() can turn true while the connection is still
            // being handled.
            accepted_.fetch_add(1);
            if (serve) serve(fd);
            // The listener closes the socket itself, so `serve` must leave it open. An empty
            // `serve` means each client is accepted and disconnected at once.
            close(fd);
        }
    });
}

TcpListener::~TcpListener() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    // Waits for a `serve` still in progress, so one that blocks holds up destruction. The
    // descriptor is closed only afterwards, lest its number be reused while the thread still
    // accepts on it.
    thread_.join();
    close(listen_fd_);
}

bool TcpListener::accepted(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (accepted_.load() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Asks for the five-byte header first, then for exactly the length it announces, so bytes of a
// following record stay in the socket.
std::vector<std::uint8_t> read_tls_record(int fd) {
    std::vector<std::uint8_t> out;
    std::size_t want = 5;
    while (out.size() < want) {
        std::uint8_t buf[4096];
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        // Bytes 3 and 4 hold the body's length, high byte first: 0x02 0x00 is 512, making 517
        // bytes in all. The first reads are capped at five bytes, so the size cannot jump past
        // this test.
        if (out.size() == 5 && want == 5) want = 5 + (std::size_t(out[3]) << 8 | out[4]);
    }
    return out;
}

namespace {

// A cursor over part of a record. Positions count from the start of the whole record, in nested
// readers too, so callers can turn pos and end straight into iterators. It holds a reference, so
// the record must outlive it.
struct Reader {
    const std::vector<std::uint8_t>& b;
    std::size_t pos;
    std::size_t end;
    bool ok = true;

    // Reads big-endian: bytes 0x03 0x04 give 0x0304. Running out of bytes clears ok and returns 0,
    // so callers can read on and test ok afterwards.
    std::uint32_t num(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            if (pos >= end) {
                ok = false;
                return 0;
            }
            v = v << 8 | b[pos++];
        }
        return v;
    }
    // Reads a length prefix, returns a reader for that many bytes and moves this one past them. A
    // length that overruns is cut to fit and clears ok here: with pos 10, end 12 and length 5, the
    // child covers 10 to 12.
    Reader sub(int len_bytes) {
        std::size_t len = num(len_bytes);
        Reader r{b, pos, std::min(end, pos + len)};
        if (pos + len > end) ok = false;
        pos = std::min(end, pos + len);
        return r;
    }
    bool done() const { return pos >= end; }
    std::vector<std::uint16_t> u16_list(int len_bytes) {
        Reader r = sub(len_bytes);
        std::vector<std::uint16_t> v;
        while (r.ok && !r.done()) v.push_back(static_cast<std::uint16_t>(r.num(2)));
        // Passes the child's failure up, so a list with an odd number of bytes marks this reader
        // as failed too.
        ok = ok && r.ok;
        return v;
    }
};

}  // namespace

std::optional<ClientHello> parse_client_hello(const std::vector<std::uint8_t>& record) {
    // Nine bytes are the record header (5) plus the handshake type and its three-byte length (4).
    // Type 22 is a handshake record, and handshake type 1 a ClientHello.
    if (record.size() < 9 || record[0] != 22 || record[5] != 1) return std::nullopt;
    Reader r{record, 9, record.size()};
    r.num(2);     // legacy version
    // Moves on without a bounds check; if the record ends inside the random, the next read finds
    // pos at or past end and clears ok.
    r.pos += 32;  // random
    r.sub(1);     // session id
    ClientHello hello;
    hello.cipher_suites = r.u16_list(2);
    r.sub(1);  // compression methods
    Reader ext = r.sub(2);
    while (ext.ok && !ext.done()) {
        auto type = static_cast<std::uint16_t>(ext.num(2));
        Reader body = ext.sub(2);
        // Recorded before the switch, so types that are not decoded still appear, in the order
        // sent.
        hello.extensions.push_back(type);
        switch (type) {
            case 0x0000: {  // server_name
                Reader list = body.sub(2);
                // Name type 0 is a host name; the first entry of the list is the one taken.
                if (list.num(1) == 0) {
                    Reader name = list.sub(2);
                    hello.sni = std::string(record.begin() + static_cast<long>(name.pos),
                                            record.begin() + static_cast<long>(name.end));
                }
                break;
            }
            case 0x000a:
                hello.groups = body.u16_list(2);
                break;
            case 0x000d:
                hello.signature_schemes = body.u16_list(2);
                break;
            case 0x0010: {  // ALPN
                Reader list = body.sub(2);
                while (list.ok && !list.done()) {
                    // Each protocol has a one-byte length of its own inside the two-byte list: 00
                    // 03 02 68 32 yields "h2".
                    Reader p = list.sub(1);
                    hello.alpn.emplace_back(record.begin() + static_cast<long>(p.pos),
                                            record.begin() + static_cast<long>(p.end));
                }
                break;
            }
            case 0x002b: {  // supported_versions
                // In a ClientHello this list has a one-byte length, unlike the two-byte lengths of
                // the groups and signature schemes.
                Reader list = body.sub(1);
                while (list.ok && !list.done())
                    hello.versions.push_back(static_cast<std::uint16_t>(list.num(2)));
                break;
            }
            default:
                break;
        }
    }
    if (!r.ok || !ext.ok) return std::nullopt;
    return hello;
}

// ---------------------------------------------------------------------------------------------------------

namespace {

// A P-256 key object whose public half is `public_source`'s and whose private half is `private_source`'s.
// OpenSSL matches certificate and key by the public half only, so a server built with it presents the
// certificate yet signs with a key that does not belong to it.
KeyPtr splice_ec_key(EVP_PKEY* public_source, EVP_PKEY* private_source) {
    // An uncompressed P-256 point takes 65 bytes (a marker and two 32-byte coordinates), so it
    // fits.
    unsigned char pub[133];
    std::size_t pub_len = 0;
    check(EVP_PKEY_get_octet_string_param(public_source, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                          &pub_len) == 1,
          "public key");
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM* priv = nullptr;
    check(EVP_PKEY_get_bn_param(private_source, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1, "private key");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    // The builder may hold mere pointers to `pub` and `priv` until this call copies them, so both
    // must stay alive up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* out = nullptr;
    check(EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params) == 1,
          "spliced key");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(priv);
    return KeyPtr(out);
}

}  // namespace

ForgedKeyServer::ForgedKeyServer(const TestCert& cert, EVP_PKEY* cert_key, EVP_PKEY* signing_key,
                                 int tls_version) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    check(ctx_ != nullptr, "SSL_CTX_new");
    // Equal minimum and maximum pin the handshake to one version, so a test knows which protocol's
    // signature check it exercises.
    SSL_CTX_set_min_proto_version(ctx_, tls_version);
    SSL_CTX_set_max_proto_version(ctx_, tls_version);
    KeyPtr key = splice_ec_key(cert_key, signing_key);
    check(SSL_CTX_use_certificate_file(ctx_, cert.cert_path.c_str(), SSL_FILETYPE_PEM) == 1,
          "server certificate");
    // OpenSSL compares the key with the certificate loaded just before, and the spliced public
    // half passes. The context takes its own reference, so `key` may go at the end of the
    // constructor.
    check(SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1, "server key");
    SSL_CTX* ctx = ctx_;
    listener_ = std::make_unique<TcpListener>([ctx](int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // The result is ignored because a client that checks the signature breaks off here. The
        // error queue is emptied below so that one connection's errors do not show up in the next.
        SSL_accept(ssl);
        // SSL_set_fd does not hand over the socket, so this leaves it open for TcpListener to
        // close.
        SSL_free(ssl);
        ERR_clear_error();
    });
}

ForgedKeyServer::~ForgedKeyServer() {
    // Joins the listener's thread first, as a handshake in progress still uses the context freed
    // next.
    listener_.reset();
    SSL_CTX_free(ctx_);
}

}  // namespace tavik_transport::testing
