/*
 * Sends one JSON POST with libcurl from a Boost.Asio coroutine, and turns status numbers into text
 * for messages. post_json creates a Transfer, configures it, starts it on a strand and sleeps on a
 * waker until the transfer has finished, then collects the outcome. Curl does not block here: it
 * names sockets and a deadline through callbacks, Asio waits for them, and each event goes back
 * into curl through act. Every ending of a started transfer passes through finish. The curl
 * handles belong to the strand once start has been called; the finished flag and result code cross
 * to the coroutine under a mutex.
 */
#include "cli/direct_http.hpp"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/waker.hpp"

namespace tavik_cli::direct_http {

namespace asio = boost::asio;
using tavik_base::Error;
using tavik_base::Result;

namespace {

// The function-local static makes the initialisation run once, even if several threads configure
// their first request at the same moment.
void global_init() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// What the request needs to know of its own URL before curl sees it.
struct UrlFacts {
    std::string scheme;
    std::string host;
    bool explicit_port = false;
};

// Uses curl's own URL parser, so scheme, host and port are read as the transfer will read them.
// With flags 0 the parser does not guess a missing scheme, and such a URL is reported as invalid.
Result<UrlFacts> url_facts(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return tavik_base::fail("out of memory");
    if (auto rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return tavik_base::fail("invalid URL `{}`: {}", url, curl_url_strerror(rc));
    // Curl allocates the string it returns, so it is copied and then given back with curl_free. A
    // part the URL lacks becomes nullopt.
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* out = nullptr;
        if (curl_url_get(h.get(), part, &out, 0) != CURLUE_OK) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    };
    UrlFacts f;
    f.scheme = get(CURLUPART_SCHEME).value_or("");
    f.host = get(CURLUPART_HOST).value_or("");
    f.explicit_port = get(CURLUPART_PORT).has_value();
    return f;
}

// The lower-case name is tried first. A variable that is set but empty counts as unset, so the
// search goes on to the upper-case name.
const char* env(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

// One connect-to entry "HOST::ADDR:PORT" (any port of HOST). An empty port keeps the URL's.
std::string connect_to_entry(const Pin& pin, bool url_names_port) {
    const std::string addr = pin.addr.ip.is_v4() ? pin.addr.ip.to_string() : "[" + pin.addr.ip.to_string() + "]";
    const std::string port = url_names_port || pin.addr.port == 0 ? std::string() : std::to_string(pin.addr.port);
    return fmt::format("{}::{}:{}", pin.host, addr, port);
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append returns the head of the list, which is the same pointer as before unless the
// list was empty. The old pointer must therefore be released before reset, or reset would free the
// list just extended. On failure the old list is untouched and still owned.
bool append(Slist& list, const std::string& item) {
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// One request on a multi handle of its own, driven from Asio: curl says which sockets to watch and when
// its timer is due; every curl call and every handler runs on the transfer's strand.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    explicit Transfer(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

    // Pending handlers each hold a shared_ptr to the transfer, so this runs only when none is
    // left. The handles are still null if configure failed early. The order matters: callbacks
    // off, sockets taken from Asio before curl closes them, the easy handle removed and cleaned
    // up, the multi handle last.
    ~Transfer() {
        // Nothing may call back into a transfer that is going away.
        if (multi_ != nullptr) {
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        }
        release_watches();
        if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    Result<void> configure(const std::string& url, tavik_base::SecretBytes body, const std::vector<Pin>& pins,
                           FailureBody failure_body);

    // On the strand from here on.
    void start() {
        // Adding the handle makes curl ask for an immediate time-out through on_timer, and that
        // first timer event sets the transfer going. If adding fails, finish still wakes the
        // waiting coroutine.
        asio::post(strand_, [self = shared_from_this()] {
            if (curl_multi_add_handle(self->multi_, self->easy_) != CURLM_OK) self->finish(CURLE_FAILED_INIT);
        });
    }
    // Posted to the strand so that it cannot run in the middle of a curl call. It does nothing if
    // the transfer has ended in the meantime.
    void abandon() {
        asio::post(strand_, [self = shared_from_this()] { self->finish(CURLE_ABORTED_BY_CALLBACK); });
    }

    std::shared_ptr<tavik_base::Waker> waker = tavik_base::Waker::create();

    // Called from the coroutine, which is not on the strand; hence the mutex and a flag separate
    // from done_.
    bool finished() {
        std::lock_guard lock(result_mutex_);
        return finished_;
    }
    Result<Response> outcome();

private:
    // One socket of curl's as Asio sees it. Handlers share ownership, so a Watch outlives its
    // entry in watches_ until its last wait has completed.
    struct Watch {
        explicit Watch(asio::strand<asio::any_io_executor>& s, curl_socket_t fd) : sd(s), fd(fd) {}
        asio::posix::stream_descriptor sd;
        curl_socket_t fd;
        // The latest CURL_POLL_ mask from curl, read again each time the waits are armed.
        int what = 0;
        // These two flags keep at most one wait outstanding for each direction.
        bool reading = false;
        bool writing = false;
        // A wait may have completed, with its handler already queued, when curl drops the socket.
        // This flag stops that handler from using a descriptor number that may since be closed or
        // reused.
        bool removed = false;
    };

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        static_cast<Transfer*>(userp)->watch(s, what);
        return 0;
    }
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        static_cast<Transfer*>(userp)->schedule(timeout_ms);
        return 0;
    }
    // Any return value other than the number of bytes given makes curl end the transfer with a
    // write error; header uses this on purpose.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
        return static_cast<Transfer*>(userp)->header(std::string_view(data, size * n));
    }
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
        static_cast<Transfer*>(userp)->body_.append(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size * n));
        return size * n;
    }

    // Curl delivers the head line by line, and the blank line closes it. Only then is the status
    // taken. The reply of a proxy to CONNECT does not arrive here, because configure suppresses
    // those headers; otherwise its status would pass for the server's.
    std::size_t header(std::string_view line) {
        if (line != "\r\n" && line != "\n") return line.size();
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return line.size();  // an interim answer; the real head follows
        head_complete_ = true;
        status_ = static_cast<std::uint16_t>(code);
        if (failure_body_ == FailureBody::Skip && (code < 200 || code > 299)) {
            // Returning 0 gives the transfer an error code, so this flag tells outcome that the
            // stop was intended and the empty body is a valid result.
            body_skipped_ = true;
            return 0;  // ends the transfer here: the body is not wanted
        }
        return line.size();
    }

    void watch(curl_socket_t fd, int what) {
        // Curl reports the removal before it closes the socket, so Asio lets go of the descriptor
        // while it is still open.
        if (what == CURL_POLL_REMOVE) {
            if (auto it = watches_.find(fd); it != watches_.end()) {
                release(*it->second);
                watches_.erase(it);
            }
            return;
        }
        // Creates an empty slot for a socket not seen before; for a known one the existing Watch
        // is kept and only its mask changes.
        auto& w = watches_[fd];
        if (!w) {
            w = std::make_shared<Watch>(strand_, fd);
            boost::system::error_code ec;
            w->sd.assign(fd, ec);
            if (ec) {
                // Cannot happen for a fresh socket; curl's own time-out ends the transfer if it does.
                watches_.erase(fd);
                return;
            }
        }
        w->what = what;
        arm(w);
    }

    // An Asio wait fires once, so ready calls this again after each event. A wait for a direction
    // curl no longer wants is not cancelled: it may still fire once, and is then not renewed.
    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->what & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->sd.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::bind_executor(strand_, [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->reading = false;
                                 self->ready(w, ec, CURL_CSELECT_IN);
                             }));
        }
        if ((w->what & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->sd.async_wait(asio::posix::descriptor_base::wait_write,
                             asio::bind_executor(strand_, [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->writing = false;
                                 self->ready(w, ec, CURL_CSELECT_OUT);
                             }));
        }
    }

    // The checks are repeated after act, because curl may drop this socket or the whole transfer
    // may finish inside that call. The handler's shared_ptr keeps w valid even if its map entry is
    // gone.
    void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int event) {
        if (ec || w->removed || done_) return;
        act(w->fd, event);
        if (!w->removed && !done_) arm(w);
    }

    // Curl has a single timer: a new value replaces the old one and a negative value cancels it.
    // Even a time-out of 0 goes through Asio, since curl must not be called again from within its
    // own callback.
    void schedule(long timeout_ms) {
        if (done_ || timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
            if (!ec && !self->done_) self->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    }

    // Passes one event to curl and then looks for the end of the transfer. Removing the easy
    // handle invalidates msg, so the result code is passed by value and the loop is left at once.
    void act(curl_socket_t fd, int event) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, event, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finish(msg->data.result);
                return;
            }
        }
    }

    // The first caller decides the result; later calls return at once. done_ is set first because
    // removing the handle can make curl call back, and schedule must not start the timer again.
    // Sockets leave Asio before curl may close them. The result is published last, so status, body
    // and error text are complete by the time outcome takes the mutex.
    void finish(CURLcode code) {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        release_watches();
        curl_multi_remove_handle(multi_, easy_);
        {
            std::lock_guard lock(result_mutex_);
            finished_ = true;
            code_ = code;
        }
        waker->wake();
    }

    // Asio stops watching without closing: the sockets are curl's, and curl closes them.
    static void release(Watch& w) {
        w.removed = true;
        (void)w.sd.release();
    }
    void release_watches() {
        for (auto& [fd, w] : watches_) release(*w);
        watches_.clear();
    }

    // Must stay declared before timer_, which is constructed from it.
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    // Used on the strand only; finished_ is its counterpart for the coroutine.
    bool done_ = false;

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    // Curl keeps pointers to both lists, the request body and the error buffer instead of copying
    // them. They are members so that they last until the destructor has cleaned up the easy
    // handle.
    Slist headers_;
    Slist connect_to_;
    std::string url_;
    std::string proxy_;
    std::string no_proxy_;
    tavik_base::SecretBytes request_body_;
    char error_[CURL_ERROR_SIZE] = {};

    FailureBody failure_body_ = FailureBody::Read;
    bool head_complete_ = false;
    bool body_skipped_ = false;
    std::uint16_t status_ = 0;
    tavik_base::SecretBytes body_;

    // Guards finished_ and code_.
    std::mutex result_mutex_;
    bool finished_ = false;
    CURLcode code_ = CURLE_OK;
};

// Runs before start, while no handler exists yet, so it needs no strand. After an error the
// transfer must not be started; the destructor frees whatever had been created.
Result<void> Transfer::configure(const std::string& url, tavik_base::SecretBytes body, const std::vector<Pin>& pins,
                                 FailureBody failure_body) {
    global_init();
    const UrlFacts facts = TAVIK_TRY(url_facts(url));
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return tavik_base::fail("could not create the HTTP client");
    url_ = url;
    request_body_ = std::move(body);
    failure_body_ = failure_body;

    // A header name with nothing after the colon removes that header: curl then sends the body
    // without first waiting for a "100 Continue".
    if (!append(headers_, "Content-Type: application/json") || !append(headers_, "Expect:"))
        return tavik_base::fail("out of memory");
    // curl takes the first entry that matches: the pins go in backwards so that the last pin of a host wins.
    for (auto it = pins.rbegin(); it != pins.rend(); ++it) {
        if (it->host.empty()) continue;  // no URL has an empty host; curl would read it as "every host"
        if (!append(connect_to_, connect_to_entry(*it, facts.explicit_port))) return tavik_base::fail("out of memory");
    }

    // The variable for the URL's scheme comes first, and the all_proxy pair is the fallback.
    const char* proxy = facts.scheme == "https" ? env("https_proxy", "HTTPS_PROXY")
                        : facts.scheme == "http" ? env("http_proxy", "HTTP_PROXY")
                                                 : nullptr;
    if (proxy == nullptr) proxy = env("all_proxy", "ALL_PROXY");
    proxy_ = proxy != nullptr ? proxy : "";  // empty: no proxy, and curl reads no variable of its own
    if (const char* np = env("no_proxy", "NO_PROXY")) no_proxy_ = np;

    const std::string_view pem = built_in_roots();  // static: curl may keep pointing at it
    // The flag makes curl use the PEM bytes in place. The blob structure itself is copied, so it
    // may be a local variable.
    curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    const long timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTotalTimeout).count();
    bool ok = true;
    // After the first failure the remaining options are skipped. curl_easy_setopt is variadic and
    // converts nothing, so each value must already have the exact type its option expects, hence
    // the casts and the 1L below.
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(easy_, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request_body_.data()));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    set(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_CONNECT_TO, connect_to_.get());
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, proxy_.c_str());
    if (!no_proxy_.empty()) set(CURLOPT_NOPROXY, no_proxy_.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Only the built-in roots: no bundle file, no directory, no default locations.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    ok = ok && curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) == CURLM_OK;
    if (!ok) return tavik_base::fail("could not set up the HTTP client");
    return {};
}

// Failure before a complete head is an error for the whole request. Once the head is complete the
// status is kept, and a body that broke off puts the error in r.body only: a 200 cut short still
// shows 200. The body is moved out, so this is to be called once, after finished() is true.
Result<Response> Transfer::outcome() {
    std::lock_guard lock(result_mutex_);
    auto error_text = [&] {
        std::string_view detail(error_);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
        // Curl's detailed message is preferred; the buffer starts zeroed, so if nothing was
        // written the general text for the code is used.
        return detail.empty() ? std::string(curl_easy_strerror(code_)) : std::string(detail);
    };
    if (!head_complete_) {
        if (code_ == CURLE_OK) return tavik_base::fail("the response ended before its head was complete");
        return tavik_base::fail("{}", error_text());
    }
    Response r;
    r.status = status_;
    if (code_ == CURLE_OK || body_skipped_) {
        r.body = std::move(body_);
    } else {
        r.body = tavik_base::unexpected(Error(error_text()));
    }
    return r;
}

}  // namespace

// The parameters are taken by value because the coroutine starts only when awaited, and references
// to a caller's temporaries could be dangling by then.
asio::awaitable<Result<Response>> post_json(std::string url, tavik_base::SecretBytes body, std::vector<Pin> pins,
                                            FailureBody failure_body) {
    auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
    if (auto configured = transfer->configure(url, std::move(body), pins, failure_body); !configured)
        co_return tavik_base::unexpected(std::move(configured).error());
    transfer->start();
    // The flag decides, not the wake: a wake-up without a result only goes round the loop again.
    while (!transfer->finished()) {
        auto [ec] = co_await transfer->waker->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Dropping the local pointer would not stop the request, since pending handlers keep
            // the transfer alive. The posted finish cancels them, after which the transfer can be
            // destroyed.
            transfer->abandon();
            co_return tavik_base::fail("the request was cancelled");
        }
    }
    co_return transfer->outcome();
}

// Gives "404 Not Found" for 404, and "599 <unknown status code>" for a number not in the table.
std::string status_text(std::uint16_t status) {
    static const std::map<std::uint16_t, std::string_view> kReasons = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = kReasons.find(status);
    return fmt::format("{} {}", status, it != kReasons.end() ? it->second : std::string_view("<unknown status code>"));
}

}  // namespace tavik_cli::direct_http
