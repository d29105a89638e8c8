/*
 * Builds and runs the test server behind the FarEnd class and gives tests a handle on it.
 * FarEnd::start checks the options, creates the worker pool and the Shared state, then opens the
 * listeners relay by relay. Later calls come from the caller's threads while the workers serve
 * clients: they look up a relay, switch a fault, queue frames on live paths or copy out counters.
 * State touched from both sides is therefore atomic or read and written under a mutex. The
 * destructor stops connections and listeners first and releases the pool last.
 */
#include "testbed/farend/farend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/random.hpp"
#include "crypto/x25519.hpp"
#include "testbed/farend/state.hpp"

namespace tavik_testbed {

using namespace farend;
namespace log = tavik_base::log;
namespace j = tavik_base::json;
namespace crypto = tavik_core::crypto;

namespace farend {

namespace {
constexpr const char* kTarget = "tavik_testbed::farend";
}

// Stores a weak reference, so being listed here does not keep a connection or listener alive. The
// returned id is what remove needs later.
std::uint64_t Registry::add(std::size_t relay, Kind kind, std::weak_ptr<Stoppable> target) {
    std::lock_guard lock(mu_);
    items_.emplace(++next_, Item{relay, kind, std::move(target)});
    return next_;
}

void Registry::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    items_.erase(id);
}

// Collects the matching targets that still exist. They are returned as strong references so that
// the caller can stop them after the lock is released. The predicate runs under the lock and must
// not call back into the registry.
std::vector<std::shared_ptr<Stoppable>> Registry::select(
    const std::function<bool(std::size_t relay, Kind kind)>& pred) const {
    std::vector<std::shared_ptr<Stoppable>> out;
    std::lock_guard lock(mu_);
    for (const auto& [id, item] : items_) {
        if (!pred(item.relay, item.kind)) continue;
        if (auto t = item.target.lock()) out.push_back(std::move(t));
    }
    return out;
}

void TaskCount::enter() {
    std::lock_guard lock(mu_);
    ++n_;
}

// Each leave wakes the waiters, and the condition in wait_zero decides whether the count has
// reached zero. Every enter needs exactly one leave, or the wait runs to its limit.
void TaskCount::leave() {
    {
        std::lock_guard lock(mu_);
        --n_;
    }
    cv_.notify_all();
}

// Returns true as soon as no task is left, at once if there is none, and false if some still run
// when the limit is reached.
bool TaskCount::wait_zero(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return n_ == 0; });
}

// Keeps the latest kRawKept messages, oldest first. The mutex is the one raw_frames_up takes to
// copy them out.
void RelayState::record_raw(std::span<const std::uint8_t> message) {
    std::lock_guard lock(mu);
    if (raw_up.size() >= kRawKept) {
        // Reuse the oldest buffer: a steady stream of frames allocates nothing here.
        auto oldest = std::move(raw_up.front());
        // The buffer was moved out first, so popping the empty shell does not free its memory. The
        // assign below allocates only if the new message is larger than that buffer.
        raw_up.pop_front();
        oldest.assign(message.begin(), message.end());
        raw_up.push_back(std::move(oldest));
    } else {
        raw_up.emplace_back(message.begin(), message.end());
    }
}

// ---- the JSON the far end writes for clients ----

namespace {

// relay_entries fills this struct and the next two by position, so a member that is moved or
// inserted in the middle shifts the values behind it.
struct EndpointOut {
    std::string ip;
    std::uint16_t port = 0;
    std::string transport = "wss";
    std::optional<std::string> sni;
    std::optional<std::string> front_sni;
    std::string cert_hash;
};
struct MgmtEndpointOut {
    std::string ip;
    std::uint16_t port = 0;
    std::optional<std::string> sni;
    std::string cert_hash;
};
struct RelayEntryOut {
    std::string id;
    std::string region;
    std::vector<EndpointOut> endpoints;
    std::vector<MgmtEndpointOut> mgmt_endpoints;
    std::optional<std::string> camouflage_domain;
};
// Filled by position in client_config_json; keep the order of members the same in both places.
struct ClientConfigOut {
    std::string server_public_key;
    std::optional<std::string> user_token;
    std::optional<std::string> license_key;
    std::string desired_region;
    std::vector<RelayEntryOut> relays;
    std::optional<std::uint8_t> num_paths;
};

// The argument carries nothing but the type, so overload resolution picks the description for each
// struct without needing an object of it.
auto json_record(std::type_identity<EndpointOut>) {
    return j::record<EndpointOut>("Endpoint", j::field("ip", &EndpointOut::ip), j::field("port", &EndpointOut::port),
                                  j::field("transport", &EndpointOut::transport), j::field("sni", &EndpointOut::sni),
                                  j::field("front_sni", &EndpointOut::front_sni),
                                  j::field("cert_hash", &EndpointOut::cert_hash));
}
auto json_record(std::type_identity<MgmtEndpointOut>) {
    return j::record<MgmtEndpointOut>("MgmtEndpoint", j::field("ip", &MgmtEndpointOut::ip),
                                      j::field("port", &MgmtEndpointOut::port), j::field("sni", &MgmtEndpointOut::sni),
                                      j::field("cert_hash", &MgmtEndpointOut::cert_hash));
}
auto json_record(std::type_identity<RelayEntryOut>) {
    return j::record<RelayEntryOut>("RelayEntry", j::field("id", &RelayEntryOut::id),
                                    j::field("region", &RelayEntryOut::region),
                                    j::field("endpoints", &RelayEntryOut::endpoints),
                                    j::field("mgmt_endpoints", &RelayEntryOut::mgmt_endpoints),
                                    j::field("camouflage_domain", &RelayEntryOut::camouflage_domain));
}
// num_paths goes through field_skip_none, while the other optional members use the plain field.
// The choice decides how an unset value appears in the client's file.
auto json_record(std::type_identity<ClientConfigOut>) {
    return j::record<ClientConfigOut>(
        "ClientConfigFile", j::field("server_public_key", &ClientConfigOut::server_public_key),
        j::field("user_token", &ClientConfigOut::user_token), j::field("license_key", &ClientConfigOut::license_key),
        j::field("desired_region", &ClientConfigOut::desired_region), j::field("relays", &ClientConfigOut::relays),
        j::field_skip_none("num_paths", &ClientConfigOut::num_paths));
}

// Describes the relays as a client sees them: one endpoint per port, all with the same listen host
// and the relay's own pin. A relay with two data ports gives two endpoints that differ in the port
// alone. Without with_mgmt the management list stays empty.
std::vector<RelayEntryOut> relay_entries(const Shared& sh, bool with_mgmt, const std::optional<std::string>& sni) {
    std::vector<RelayEntryOut> out;
    for (const auto& r : sh.relays) {
        RelayEntryOut e{r->id, "test", {}, {}, std::nullopt};
        for (auto port : r->data_ports)
            e.endpoints.push_back(EndpointOut{sh.opts.listen_host, port, "wss", sni, std::nullopt, r->cert.pin_hex});
        if (with_mgmt) {
            for (auto port : r->mgmt_ports)
                e.mgmt_endpoints.push_back(MgmtEndpointOut{sh.opts.listen_host, port, sni, r->cert.pin_hex});
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string host_for_url(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Without a path a new key pair is generated, so clients must be given the new public key. With a
// file the far end keeps the same identity over restarts.
tavik_base::Result<crypto::ServerKeyPair> load_keys(const std::optional<std::string>& path) {
    if (!path) return crypto::ServerKeyPair::generate();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return tavik_base::fail("server key file {}: cannot be read", *path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds the raw key and nothing else. A single line break at the end makes 33 bytes
    // and is refused, as is a key written in hexadecimal.
    if (bytes.size() != 32)
        return tavik_base::fail("server key file {}: expected 32 bytes, got {}", *path, bytes.size());
    crypto::ServerKeyPair keys;
    std::copy(bytes.begin(), bytes.end(), keys.secret.data());
    // Wipes the copy in the read buffer; unlike a plain memset, this call is not dropped by the
    // optimizer.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!tavik_crypto::x25519_public(keys.secret.span(), keys.public_key))
        return tavik_base::fail("server key file {}: no public key for it", *path);
    return keys;
}

// Has three outcomes: none of the three values given is a success with an empty optional, all
// three give Credentials, and one or two are an error. The mtu does not count as given, since it
// has a value in either case.
tavik_base::Result<std::optional<Credentials>> credentials_of(const FarEndOptions& o) {
    const int given = int(o.wg_server_public_key_b64.has_value()) + int(o.client_private_key_b64.has_value()) +
                      int(o.client_address.has_value());
    if (given == 0) return std::optional<Credentials>();
    if (given != 3)
        return tavik_base::fail("credentials need the server public key, the client private key and the client address");
    std::string address = *o.client_address;
    if (auto slash = address.find('/'); slash != std::string::npos) {
        if (address.substr(slash) != "/32") return tavik_base::fail("client address {}: only /32 is meaningful", address);
        address.resize(slash);
    }
    if (!tavik_base::Ipv4Addr::parse(address)) return tavik_base::fail("client address {}: not an IPv4 address", address);
    for (const auto* key : {&*o.wg_server_public_key_b64, &*o.client_private_key_b64}) {
        // Decoding is just a check of form and length; the base64 text itself is what goes into
        // the credentials.
        auto raw = tavik_base::base64_decode(*key);
        if (!raw || raw->size() != 32) return tavik_base::fail("a WireGuard key must be 32 bytes in base64");
    }
    return std::optional<Credentials>(
        Credentials{*o.wg_server_public_key_b64, *o.client_private_key_b64, address, o.mtu});
}

}  // namespace
}  // namespace farend

struct FarEnd::Impl {
    // Declared before shared and so destroyed after it, because sockets held there belong to the
    // pool's io_context.
    std::unique_ptr<tavik_base::Runtime> runtime;
    std::shared_ptr<Shared> shared;

    // Gives nullptr for a number past the end. The methods below turn that into doing nothing or
    // an empty result.
    RelayState* relay(std::size_t r) const { return r < shared->relays.size() ? shared->relays[r].get() : nullptr; }

    // Every live path of the relay, with its session.
    std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<PathLink>>> live_paths(std::size_t r) const {
        // A snapshot with strong references: the objects stay valid for the caller, but a path may
        // end meanwhile, so a push on it can still fail.
        std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<PathLink>>> out;
        for (const auto& s : shared->vpn.sessions()) {
            for (auto& l : s->live_links()) {
                if (l->relay == r) out.emplace_back(s, std::move(l));
            }
        }
        return out;
    }
};

FarEnd::FarEnd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Checks and key loading come first, before threads or sockets exist. A failed step returns its
// error from here at once, so the caller gets either a far end with its listeners open or none.
tavik_base::Result<std::unique_ptr<FarEnd>> FarEnd::start(FarEndOptions options) {
    if (options.data_endpoints_per_relay == 0) return tavik_base::fail("a relay needs at least one data endpoint");
    if (options.threads == 0) return tavik_base::fail("threads must be at least 1");
    // Names such as "localhost" are refused; the host is written as it stands into endpoints and
    // URLs.
    if (!tavik_base::IpAddr::parse(options.listen_host))
        return tavik_base::fail("listen host {}: not an IP address", options.listen_host);
    std::optional<tavik_base::SocketAddr> wg_peer;
    if (options.wg_peer) {
        auto peer = tavik_base::SocketAddr::parse(*options.wg_peer);
        if (!peer) return tavik_base::fail("wg peer {}: not an address and port", *options.wg_peer);
        wg_peer = *peer;
    }
    auto credentials = TAVIK_TRY(credentials_of(options));
    auto keys = TAVIK_TRY(load_keys(options.server_key_file));

    auto impl = std::make_unique<Impl>();
    impl->runtime = TAVIK_TRY_CTX("far end worker pool", tavik_base::Runtime::create(options.threads));

    VpnServer::Config vpn{.keys = keys,
                          .credentials = std::move(credentials),
                          .refuse_unknown_tokens = options.refuse_unknown_tokens,
                          .known_tokens = {},
                          .max_sessions = 256,
                          .reorder_timeout = options.uplink_reorder_timeout};
    // The token of each account also counts as known to the VPN side, which matters when unknown
    // tokens are refused.
    for (const auto& [key, token] : options.accounts) vpn.known_tokens.push_back(token);
    MgmtApi::Config mgmt{options.accounts, tavik_base::hex_encode(keys.public_key)};
    // Read now because options is moved into Shared on the next line; after that, use sh.opts.
    const bool base = options.base_url;
    impl->shared = std::make_shared<Shared>(std::move(options), std::move(vpn), std::move(mgmt),
                                            impl->runtime->executor());
    // Refers to the object on the heap, so it stays valid when impl itself is moved into the
    // FarEnd below.
    Shared& sh = *impl->shared;
    sh.wg_peer = wg_peer;
    // The relay list changes with nothing after start (ports are kept across restarts).
    sh.mgmt.set_relays_json([raw = impl->shared.get()] { return j::to_string(relay_entries(*raw, true, std::nullopt)); });

    // From here on a failing step destroys fe, and its destructor stops the listeners already
    // opened for earlier relays.
    std::unique_ptr<FarEnd> fe(new FarEnd(std::move(impl)));
    const auto& shared = fe->impl_->shared;
    for (std::size_t r = 0; r < sh.opts.relays; ++r) {
        auto relay = std::make_unique<RelayState>();
        relay->index = r;
        relay->id = fmt::format("relay-{}", r);
        relay->cert = TAVIK_TRY(make_server_cert(fmt::format("relay-{}.tavik.test", r)));
        // Zero is the port number that leaves the choice to the system on bind. The real numbers
        // are read from these lists afterwards, so their length also fixes how many listeners the
        // relay has.
        relay->data_ports.assign(sh.opts.data_endpoints_per_relay, 0);
        relay->mgmt_ports.assign(sh.opts.mgmt_endpoints_per_relay, 0);
        // One slot per listener, each starting at zero. The arrays must be as long as the port
        // lists, since set_listener checks its index against those.
        relay->data_faults = std::make_unique<std::atomic<int>[]>(sh.opts.data_endpoints_per_relay);
        relay->mgmt_faults = std::make_unique<std::atomic<int>[]>(sh.opts.mgmt_endpoints_per_relay);
        relay->listening = true;
        // The relay joins the list before its listeners open, because open_relay_listeners is
        // given just the index and has to find it there.
        sh.relays.push_back(std::move(relay));
        TAVIK_TRY(open_relay_listeners(shared, r));
    }
    if (base) {
        // base_cert also serves as the mark that a base URL exists: the getters for its URLs and
        // pin return an empty string while it is unset.
        sh.base_cert = TAVIK_TRY(make_server_cert("base.tavik.test"));
        TAVIK_TRY(open_base_listeners(shared));
    }
    start_reorder_ticker(shared);
    TAVIK_LOG_INFO(kTarget, "far end listening", log::field("relays", sh.relays.size()),
                   log::field("host", sh.opts.listen_host));
    return fe;
}

// Takes things down in a fixed order: announce the stop, stop what is registered, let tasks
// finish, stop the pool, drop the shared state and finally the pool itself.
FarEnd::~FarEnd() {
    auto& sh = impl_->shared;
    if (sh) {
        // Set before the targets are collected, so that work still running can see the stop
        // coming.
        sh->stopping = true;
        for (auto& s : sh->registry.select([](std::size_t, Kind) { return true; })) s->stop(false);
        // The wait is limited to three seconds, so one task that hangs cannot keep the destructor
        // from returning.
        sh->tasks.wait_zero(std::chrono::seconds(3));
    }
    impl_->runtime->shutdown();
    // Sockets held by sessions go while the io_context they belong to still exists.
    sh.reset();
    impl_->runtime.reset();
}

// ---- what a client needs ----

const std::string& FarEnd::listen_host() const { return impl_->shared->opts.listen_host; }

// Valid relay numbers run from 0 to one less than this. The getters below answer an unknown number
// with an empty string or list, not an error.
std::size_t FarEnd::relay_count() const { return impl_->shared->relays.size(); }

std::string FarEnd::relay_id(std::size_t relay) const {
    auto* r = impl_->relay(relay);
    return r ? r->id : std::string();
}

std::string FarEnd::relay_pin_hex(std::size_t relay) const {
    auto* r = impl_->relay(relay);
    return r ? r->cert.pin_hex : std::string();
}

std::vector<std::uint16_t> FarEnd::data_ports(std::size_t relay) const {
    auto* r = impl_->relay(relay);
    return r ? r->data_ports : std::vector<std::uint16_t>{};
}

std::vector<std::uint16_t> FarEnd::mgmt_ports(std::size_t relay) const {
    auto* r = impl_->relay(relay);
    return r ? r->mgmt_ports : std::vector<std::uint16_t>{};
}

std::array<std::uint8_t, 32> FarEnd::server_public_key() const { return impl_->shared->vpn.keys().public_key; }

std::string FarEnd::server_public_key_hex() const { return tavik_base::hex_encode(server_public_key()); }

// Empty when the far end was started without a base URL, so callers can test for that. The same
// holds for the https variant and its pin.
std::string FarEnd::base_url_http() const {
    const auto& sh = *impl_->shared;
    if (!sh.base_cert) return {};
    return fmt::format("http://{}:{}", host_for_url(sh.opts.listen_host), sh.base_http_port);
}

std::string FarEnd::base_url_https() const {
    const auto& sh = *impl_->shared;
    if (!sh.base_cert) return {};
    return fmt::format("https://{}:{}", host_for_url(sh.opts.listen_host), sh.base_https_port);
}

std::string FarEnd::base_https_pin_hex() const {
    const auto& sh = *impl_->shared;
    return sh.base_cert ? sh.base_cert->pin_hex : std::string();
}

std::uint16_t FarEnd::base_http_port() const { return impl_->shared->base_http_port; }
std::uint16_t FarEnd::base_https_port() const { return impl_->shared->base_https_port; }

// Writes a complete client configuration that points at this far end. The options decide the
// token, licence key, region and SNI; the addresses, ports and pins come from the running relays.
std::string FarEnd::client_config_json(const ClientConfigOptions& o) const {
    ClientConfigOut out{server_public_key_hex(), o.user_token,   o.license_key,
                        o.desired_region,        relay_entries(*impl_->shared, o.mgmt_endpoints, o.sni),
                        o.num_paths};
    return j::to_string(out);
}

std::string FarEnd::relays_json(bool with_mgmt_endpoints, const std::optional<std::string>& sni) const {
    return j::to_string(relay_entries(*impl_->shared, with_mgmt_endpoints, sni));
}

// Everything a separate client process needs, as one JSON object. The control command "ready"
// embeds it unchanged, so it must remain a complete object without line breaks.
std::string FarEnd::ready_json() const {
    const auto& sh = *impl_->shared;
    std::string relays;
    for (const auto& r : sh.relays) {
        // Empty means this is the first relay. The brackets round the list are in the format
        // string below, unlike in relay_entries, where the JSON writer makes them.
        if (!relays.empty()) relays += ',';
        relays += fmt::format("{{\"id\":{},\"pin\":\"{}\",\"data_ports\":{},\"mgmt_ports\":{}}}", j::to_string(r->id),
                              r->cert.pin_hex, j::to_string(r->data_ports), j::to_string(r->mgmt_ports));
    }
    return fmt::format(
        "{{\"server_public_key\":\"{}\",\"listen_host\":{},\"relays\":[{}],\"base_url_http\":{},\"base_url_https\":{},"
        "\"base_https_pin\":{}}}",
        server_public_key_hex(), j::to_string(sh.opts.listen_host), relays, j::to_string(base_url_http()),
        j::to_string(base_url_https()), j::to_string(base_https_pin_hex()));
}

// ---- relay faults ----

namespace {

void set_listener(RelayState& r, ListenerKind kind, std::size_t index, ListenerFault fault, bool on) {
    auto& faults = kind == ListenerKind::Data ? r.data_faults : r.mgmt_faults;
    const std::size_t n = kind == ListenerKind::Data ? r.data_ports.size() : r.mgmt_ports.size();
    // An index that does not exist changes nothing; the check also keeps the access inside the
    // fault array.
    if (index >= n) return;
    // Switching one fault off leaves the other in place.
    int expected = static_cast<int>(fault);
    // A slot holds one fault at a time, so switching one on replaces whatever was there: stall
    // after refuse leaves stall.
    if (on) {
        faults[index].store(static_cast<int>(fault));
    } else {
        // Clears the slot only if it still holds this very fault. After stall has replaced refuse,
        // "refuse off" finds stall, does not match and leaves it. Test and change are one atomic
        // step, as workers may be reading the slot.
        faults[index].compare_exchange_strong(expected, static_cast<int>(ListenerFault::None));
    }
}

void log_fault(std::string_view what, std::size_t relay, bool on) {
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", what), log::field("relay", relay), log::field("on", on));
}

// One listener's fault, or (without `one`) the same fault on every listener of the relay.
void switch_fault(RelayState* r, ListenerFault fault, bool on, std::optional<std::pair<ListenerKind, std::size_t>> one) {
    // The relay number did not exist; nothing is switched and nothing is logged.
    if (r == nullptr) return;
    if (one) {
        set_listener(*r, one->first, one->second, fault, on);
    } else {
        for (std::size_t i = 0; i < r->data_ports.size(); ++i) set_listener(*r, ListenerKind::Data, i, fault, on);
        for (std::size_t i = 0; i < r->mgmt_ports.size(); ++i) set_listener(*r, ListenerKind::Mgmt, i, fault, on);
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", fault == ListenerFault::Refuse ? "refuse" : "stall"),
                   log::field("relay", r->index), log::field("on", on),
                   log::field("listener", !one ? std::string("all")
                                               : fmt::format("{}-{}", one->first == ListenerKind::Data ? "data" : "mgmt",
                                                             one->second)));
}

}  // namespace

void FarEnd::set_refuse(std::size_t relay, bool on) {
    switch_fault(impl_->relay(relay), ListenerFault::Refuse, on, std::nullopt);
}

void FarEnd::set_stall(std::size_t relay, bool on) { switch_fault(impl_->relay(relay), ListenerFault::Stall, on, std::nullopt); }

void FarEnd::set_listener_refuse(std::size_t relay, ListenerKind kind, std::size_t index, bool on) {
    switch_fault(impl_->relay(relay), ListenerFault::Refuse, on, std::pair{kind, index});
}

void FarEnd::set_listener_stall(std::size_t relay, ListenerKind kind, std::size_t index, bool on) {
    switch_fault(impl_->relay(relay), ListenerFault::Stall, on, std::pair{kind, index});
}

// Ends the relay's current data and management connections but leaves its listeners alone, so a
// client can connect again at once. The flag is handed to each connection and chooses between a
// close frame and a plain drop.
void FarEnd::close_all(std::size_t relay, bool with_close_frame) {
    auto targets = impl_->shared->registry.select([relay](std::size_t r, Kind k) {
        return r == relay && (k == Kind::DataConn || k == Kind::MgmtConn);
    });
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "close all"), log::field("relay", relay),
                   log::field("close_frame", with_close_frame), log::field("connections", targets.size()));
    for (auto& t : targets) t->stop(with_close_frame);
}

// Closes the relay's listeners as well as its connections, until start_relay. Calling it on a
// stopped relay does nothing.
void FarEnd::stop_relay(std::size_t relay) {
    auto* r = impl_->relay(relay);
    if (!r) return;
    {
        std::lock_guard lock(r->mu);
        // Test and change happen under one lock, so of two callers at the same time one does the
        // work and the other returns.
        if (!r->listening) return;
        r->listening = false;
    }
    auto& registry = impl_->shared->registry;
    for (auto& t : registry.select([relay](std::size_t x, Kind) { return x == relay; })) t->stop(false);
    // The ports must be free before this returns, so that start_relay can bind them again at once.
    const auto listeners = [&] {
        return registry.select([relay](std::size_t x, Kind k) {
            return x == relay && (k == Kind::DataListener || k == Kind::MgmtListener);
        });
    };
    // Looks every 10 ms, at most 300 times, so the wait is about three seconds at worst. select
    // skips expired targets, so a listener that has been destroyed counts as gone even if its
    // entry is still there.
    for (int i = 0; i < 300 && !listeners().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log_fault("stop relay", relay, true);
}

// Opens the listeners of a stopped relay again; a relay that is already listening is left as it
// is.
void FarEnd::start_relay(std::size_t relay) {
    auto* r = impl_->relay(relay);
    if (!r) return;
    {
        std::lock_guard lock(r->mu);
        if (r->listening) return;
        r->listening = true;
    }
    // The flag was set before the attempt, so that a second caller stays out, and must be taken
    // back on failure. The method returns nothing: the caller learns of a failure from the log or
    // by connecting.
    if (auto ok = open_relay_listeners(impl_->shared, relay); !ok) {
        TAVIK_LOG_WARN(kTarget, "relay did not start again", log::field("relay", relay), log::field("error", ok.error()));
        std::lock_guard lock(r->mu);
        r->listening = false;
        return;
    }
    // Same event name as in stop_relay, with "on" false: the log shows the stop fault being
    // lifted.
    log_fault("stop relay", relay, false);
}

// Replaces the relay's whole set of downlink faults. Passing a default one ends the faults set
// before.
void FarEnd::set_downlink_faults(std::size_t relay, DownlinkFaults faults) {
    auto* r = impl_->relay(relay);
    if (!r) return;
    // The four shares are limited to 0 to 1 and the delay to one minute: drop 1.5 becomes 1, and
    // 90000 ms become 60000. The log below shows the values after limiting.
    for (double* p : {&faults.drop, &faults.delay, &faults.reorder, &faults.duplicate}) *p = std::clamp(*p, 0.0, 1.0);
    faults.delay_by = std::clamp(faults.delay_by, std::chrono::milliseconds(0), std::chrono::milliseconds(60000));
    {
        // The struct is swapped under the lock, so a reader that takes it never sees half of the
        // old set and half of the new one.
        std::lock_guard lock(r->mu);
        r->downlink = faults;
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "downlink"), log::field("relay", relay),
                   log::field("drop", faults.drop), log::field("delay", faults.delay),
                   log::field("reorder", faults.reorder), log::field("duplicate", faults.duplicate),
                   log::field("delay_ms", faults.delay_by.count()));
}

// Sends each live path of the relay a frame too short to hold a header, and returns how many paths
// accepted it.
std::size_t FarEnd::send_short_frame(std::size_t relay, std::size_t len) {
    // The largest length is one byte less than a header, so a larger request is cut down and the
    // frame stays incomplete.
    len = std::min<std::size_t>(len, kFrameHeaderLen - 1);
    std::size_t sent = 0;
    for (auto& [session, link] : impl_->live_paths(relay)) {
        std::vector<std::uint8_t> header(kFrameHeaderLen);
        write_frame_header(header.data(), session->id, 0, link->path_id);
        // A real header is written in full first and then cut, so the bytes that do arrive are a
        // correct beginning.
        header.resize(len);
        sent += link->push(OutFrame{std::move(header), false}) ? 1 : 0;
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "short frame"), log::field("relay", relay),
                   log::field("len", len), log::field("paths", sent));
    return sent;
}

// Sends a frame over every live path of the relay whose header names path_id, whichever path
// really carries it.
std::size_t FarEnd::send_frame_with_path_id(std::size_t relay, std::uint8_t path_id, std::uint32_t stream,
                                            std::vector<std::uint8_t> payload) {
    std::size_t sent = 0;
    for (auto& [session, link] : impl_->live_paths(relay)) {
        auto named = session->path(path_id);
        const Obfuscator& obfuscator = named ? named->obfuscator : link->obfuscator;
        sent += session->send_via(*link, obfuscator, path_id, stream, payload, false) ? 1 : 0;
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "frame with path id"), log::field("relay", relay),
                   log::field("path_id", path_id), log::field("paths", sent));
    return sent;
}

// Goes to the newest session; false means that there is none or that it did not take the packet.
bool FarEnd::send_downlink(std::uint32_t stream, std::vector<std::uint8_t> payload) {
    auto session = impl_->shared->vpn.newest();
    return session && session->send_downlink(stream, payload);
}

// Asks each data connection of the relay to send its close frame and yet stay open. Counted are
// those that agreed.
std::size_t FarEnd::close_hold(std::size_t relay) {
    auto targets = impl_->shared->registry.select(
        [relay](std::size_t r, Kind k) { return r == relay && k == Kind::DataConn; });
    std::size_t held = 0;
    for (auto& t : targets) held += t->close_and_hold() ? 1 : 0;
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "close frame, connection held"),
                   log::field("relay", relay), log::field("paths", held));
    return held;
}

// An atomic flag, not a field under the relay's mutex, so a data path can check it as it runs
// without taking a lock.
void FarEnd::set_stop_reading(std::size_t relay, bool on) {
    auto* r = impl_->relay(relay);
    if (!r) return;
    r->stop_reading.store(on);
    log_fault("stop reading", relay, on);
}

// Starts a run of undecodable frames on each live path of the relay. The headers are well formed,
// so it is the payload that the client has to reject. The result counts paths, not frames.
std::size_t FarEnd::send_garbage_frames(std::size_t relay, std::uint8_t path_id, std::size_t count,
                                        std::size_t len) {
    len = std::clamp<std::size_t>(len, 1, 255);
    std::size_t paths = 0;
    for (auto& [session, link] : impl_->live_paths(relay)) {
        // One byte is shorter than any envelope; longer, the first byte claims more padding than follows.
        std::vector<std::uint8_t> payload = tavik_base::random::bytes(len);
        // The limit of 255 on len matters here: at most 254 bytes follow the first, fewer than the
        // 255 that 0xFF claims. A longer payload could make the claim come true.
        if (len > 1) payload[0] = 0xFF;
        // Taken once per path; frame i then carries seq + i, so from 100 the run goes 100, 101,
        // 102.
        const std::uint32_t seq = session->next_seq();
        // Captures by value, so the generator depends on nothing in this call or on the session
        // staying alive.
        auto make = [id = session->id, seq, path_id,
                     payload](std::size_t i) -> std::optional<std::vector<std::uint8_t>> {
            return build_frame(id, seq + static_cast<std::uint32_t>(i), path_id, payload);
        };
        start_flood(impl_->shared, link, "garbage frames", count, std::move(make), false);
        ++paths;
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "garbage frames"), log::field("relay", relay),
                   log::field("path_id", path_id), log::field("count", count), log::field("len", len),
                   log::field("paths", paths));
    return paths;
}

// Sends frames that are correct except for their place: the numbers start kFarAhead past the
// session's next one, which leaves a gap before them. This shows what a client does with packets
// it cannot yet put in order.
std::size_t FarEnd::send_far_ahead(std::size_t relay, std::size_t count, std::size_t size) {
    size = std::clamp<std::size_t>(size, 1, kMaxInjectedPacket);
    std::size_t paths = 0;
    for (auto& [session, link] : impl_->live_paths(relay)) {
        const std::uint32_t first = session->next_seq() + kFarAhead;
        // The path is held weakly, so a long run does not keep a closed path alive. Once it is
        // gone, the generator returns nullopt in place of a frame.
        auto make = [id = session->id, first, size, weak = std::weak_ptr<PathLink>(link)](
                        std::size_t i) -> std::optional<std::vector<std::uint8_t>> {
            auto l = weak.lock();
            if (!l) return std::nullopt;
            const auto packet = tavik_base::random::bytes(size);
            return build_frame(id, first + static_cast<std::uint32_t>(i), l->path_id,
                               l->obfuscator.obfuscate(packet));
        };
        start_flood(impl_->shared, link, "frames far ahead", count, std::move(make), false);
        ++paths;
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "frames far ahead"), log::field("relay", relay),
                   log::field("count", count), log::field("size", size), log::field("paths", paths));
    return paths;
}

// Loads every live path of the newest session, whichever relay it runs over, with valid downlink
// frames. Without a session the result is 0.
std::size_t FarEnd::burst_downlink(std::size_t frames_per_path, std::size_t payload_len) {
    payload_len = std::min(payload_len, kMaxInjectedPacket);
    auto session = impl_->shared->vpn.newest();
    if (!session) return 0;
    const auto links = session->live_links();
    for (const auto& link : links) {
        // Session and path are both held weakly, because sealing a frame needs the two of them; if
        // either is gone, no more frames are made.
        auto make = [weak_session = std::weak_ptr<Session>(session), weak = std::weak_ptr<PathLink>(link),
                     payload_len](std::size_t) -> std::optional<std::vector<std::uint8_t>> {
            auto s = weak_session.lock();
            auto l = weak.lock();
            if (!s || !l) return std::nullopt;
            const auto payload = tavik_base::random::bytes(payload_len);
            // The frame is built by the session itself, so the index that the generator receives
            // is not needed for numbering.
            return s->seal_frame(*l, kStreamWireGuard, payload);
        };
        start_flood(impl_->shared, link, "downlink burst", frames_per_path, std::move(make), true);
    }
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "downlink burst"),
                   log::field("frames_per_path", frames_per_path), log::field("payload_len", payload_len),
                   log::field("paths", links.size()));
    return links.size();
}

void FarEnd::set_mgmt_fault(MgmtFault fault) {
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "management answer"),
                   log::field("status", fault.status.value_or(0)), log::field("delay_ms", fault.delay.count()));
    // Comes after the log line because the move empties fault. A status of 0 in that log means
    // that none was set.
    impl_->shared->mgmt.set_fault(std::move(fault));
}

void FarEnd::clear_mgmt_fault() {
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "management answer cleared"));
    // An empty optional removes the fault set by set_mgmt_fault, including one limited to a number
    // of answers that are not used up.
    impl_->shared->mgmt.set_fault(std::nullopt);
}

void FarEnd::set_session_init(bool empty_key, bool empty_relays) {
    TAVIK_LOG_INFO(kTarget, "fault", log::field("what", "session init"), log::field("empty_key", empty_key),
                   log::field("empty_relays", empty_relays));
    // Both switches are set together, so a call with false for each restores the normal answer.
    impl_->shared->mgmt.set_session_init(empty_key, empty_relays);
}

// ---- observations ----

std::vector<FarEnd::SessionInfo> FarEnd::sessions() const {
    // Counters are loaded one after another while traffic goes on, so the figures of a busy
    // session need not match each other exactly. Compare sums once the clients have finished.
    std::vector<SessionInfo> out;
    for (const auto& s : impl_->shared->vpn.sessions()) {
        // Filled by position: the order here must follow the members of SessionInfo, and below
        // those of PathInfo. Most are plain numbers, so a swap would still compile.
        SessionInfo info{tavik_base::hex_encode(s->id),
                         s->user_token.expose(),
                         s->region,
                         {},
                         s->stream0_packets_up.load(),
                         s->stream0_bytes_up.load(),
                         s->undecodable_up.load(),
                         s->credentials_sent.load(),
                         s->downlink_dropped.load()};
        // Takes all links and not just the live ones, so a path that has ended still appears with
        // its final counters and live set to false.
        for (const auto& l : s->all_links()) {
            info.paths.push_back(PathInfo{l->relay, l->path_id, l->live.load(), l->frames_up.load(),
                                          l->bytes_up.load(), l->frames_down.load(), l->bytes_down.load(),
                                          l->downlink_dropped.load(), l->stale_dropped.load(), l->held.load(),
                                          l->injecting.load()});
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<std::string> FarEnd::handshakes() const {
    // The lock lasts until the return value has been copied, so the caller owns a list that
    // workers no longer touch. upgrade_requests relies on the same mutex.
    std::lock_guard lock(impl_->shared->obs_mu);
    return impl_->shared->handshakes;
}

std::vector<FarEnd::RecordedRequest> FarEnd::requests() const { return impl_->shared->mgmt.requests(); }

std::vector<FarEnd::RecordedRequest> FarEnd::upgrade_requests() const {
    std::lock_guard lock(impl_->shared->obs_mu);
    return impl_->shared->upgrades;
}

std::map<std::string, std::size_t> FarEnd::burn_reports() const { return impl_->shared->mgmt.burn_reports(); }

std::vector<std::vector<std::uint8_t>> FarEnd::raw_frames_up(std::size_t relay) const {
    auto* r = impl_->relay(relay);
    if (!r) return {};
    // Shares the mutex with record_raw, which reuses old buffers; the frames are therefore copied
    // while it is held. Oldest come first.
    std::lock_guard lock(r->mu);
    return {r->raw_up.begin(), r->raw_up.end()};
}

// Polls the condition on the calling thread every 10 ms until it holds or time is up. No lock is
// held meanwhile, so the condition may call the observation methods above.
bool FarEnd::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the clock, so the condition is tried at least once, even with a timeout
        // of zero, and once more after the last sleep.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tavik_testbed
