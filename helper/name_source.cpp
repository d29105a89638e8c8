#include "helper/name_source.hpp"

#include <dlfcn.h>
#include <nss.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "helper/entries.hpp"

namespace tavik_helper {

namespace {

std::vector<std::string> listOf(char** names) {
    std::vector<std::string> out;
    for (char** n = names; n != nullptr && *n != nullptr; ++n) out.emplace_back(*n);
    return out;
}

// A module's answer in the shape of the C library's reentrant readers: the entry, or none (not found, the
// end of a listing, or nothing from an unavailable source), or the errno of "try again" (ERANGE: a larger
// buffer). `err` is what the module wrote, so the call must have returned before it is read.
template <typename Raw>
int readerResult(nss_status status, int err, Raw* raw, Raw** found) {
    *found = status == NSS_STATUS_SUCCESS ? raw : nullptr;
    if (status != NSS_STATUS_TRYAGAIN) return 0;
    return err != 0 ? err : EAGAIN;
}

// What the files hold, as the C library's files source reads them: every entry, in the order of the file.
template <typename Raw, typename Entry>
int readFiles(const char* path, int (*next)(FILE*, Raw*, char*, size_t, Raw**), Entry (*convert)(const Raw&),
              std::vector<Entry>& out) {
    std::vector<Entry> entries;
    // A missing file holds nothing, as the files source gives nothing then.
    if (const int err = readFileEntries(path, true, next, convert, entries)) return err;
    out.insert(out.end(), entries.begin(), entries.end());
    return 0;
}

// The files' entry under a key: the first the file holds.
template <typename Raw, typename Entry, typename Matches>
int findInFiles(const char* path, int (*next)(FILE*, Raw*, char*, size_t, Raw**), Entry (*convert)(const Raw&),
                const Matches& matches, std::optional<Entry>& out) {
    out.reset();
    std::vector<Entry> entries;
    if (const int err = readFiles(path, next, convert, entries)) return err;
    if (const auto found = std::find_if(entries.begin(), entries.end(), matches); found != entries.end())
        out = *found;
    return 0;
}

constexpr const char* GROUP_FILE = "/etc/group";
constexpr const char* PASSWD_FILE = "/etc/passwd";

}  // namespace

GroupRecord groupRecord(const ::group& g) {
    return {g.gr_name, g.gr_gid, listOf(g.gr_mem)};
}

UserRecord userRecord(const ::passwd& p) {
    return {p.pw_name, p.pw_uid, p.pw_gid, {}};
}

// The functions of one module that the helper asks, as the C library calls them: null where it has none.
struct NameServiceSource::Module {
    template <typename Raw>
    using Next = nss_status (*)(Raw*, char*, size_t, int*);
    using Start = nss_status (*)(int stayopen);
    using End = nss_status (*)();
    using LoginGroups = nss_status (*)(const char* user, gid_t group, long* start, long* size, gid_t** groups,
                                       long limit, int* err);

    Start setgrent = nullptr;
    Next<::group> getgrent = nullptr;
    End endgrent = nullptr;
    nss_status (*getgrnam)(const char*, ::group*, char*, size_t, int*) = nullptr;
    nss_status (*getgrgid)(gid_t, ::group*, char*, size_t, int*) = nullptr;
    Start setpwent = nullptr;
    Next<::passwd> getpwent = nullptr;
    End endpwent = nullptr;
    nss_status (*getpwnam)(const char*, ::passwd*, char*, size_t, int*) = nullptr;
    LoginGroups initgroups = nullptr;

    // Every entry of one of its listings, from its start; the listing is closed again on every way out.
    template <typename Raw, typename Entry>
    static int list(Start start, Next<Raw> next, End end, Entry (*convert)(const Raw&), std::vector<Entry>& out) {
        if (next == nullptr) return 0;
        std::vector<Entry> entries;
        const int err = collectEntries<Raw, Entry>(
            [&] {
                if (start != nullptr) start(0);
            },
            [&](Raw* raw, char* buffer, std::size_t size, Raw** found) {
                int e = 0;
                const nss_status status = next(raw, buffer, size, &e);
                return readerResult(status, e, raw, found);
            },
            convert, entries);
        if (end != nullptr) end();
        if (err != 0) return err;
        out.insert(out.end(), entries.begin(), entries.end());
        return 0;
    }

    // The entry one of its lookups finds under `key`.
    template <typename Raw, typename Key, typename Entry>
    static int find(nss_status (*lookUp)(Key, Raw*, char*, size_t, int*), Key key, Entry (*convert)(const Raw&),
                    std::optional<Entry>& out) {
        out.reset();
        if (lookUp == nullptr) return 0;
        return findEntry<Raw, Entry>(
            [&](Raw* raw, char* buffer, std::size_t size, Raw** found) {
                int e = 0;
                const nss_status status = lookUp(key, raw, buffer, size, &e);
                return readerResult(status, e, raw, found);
            },
            convert, out);
    }
};

namespace {

const NameServiceSource::Module* loadModule(const std::string& source) {
    static std::mutex mutex;
    static std::map<std::string, NameServiceSource::Module> loaded;  // modules stay loaded, as the C library's do
    const std::lock_guard lock(mutex);
    if (const auto known = loaded.find(source); known != loaded.end()) return &known->second;
    NameServiceSource::Module& module = loaded[source];
    // Only a name the C library could load: no path, nothing to climb out of its directory with.
    if (source.empty() || source.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                   "0123456789_-") != std::string::npos)
        return &module;
    void* handle = ::dlopen(("libnss_" + source + ".so.2").c_str(), RTLD_LAZY);
    if (handle == nullptr) return &module;
    const auto function = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
            ::dlsym(handle, ("_nss_" + source + "_" + name).c_str()));
    };
    function(module.setgrent, "setgrent");
    function(module.getgrent, "getgrent_r");
    function(module.endgrent, "endgrent");
    function(module.getgrnam, "getgrnam_r");
    function(module.getgrgid, "getgrgid_r");
    function(module.setpwent, "setpwent");
    function(module.getpwent, "getpwent_r");
    function(module.endpwent, "endpwent");
    function(module.getpwnam, "getpwnam_r");
    function(module.initgroups, "initgroups_dyn");
    return &module;
}

}  // namespace

NameServiceSource::NameServiceSource(const std::string& name)
    : module_(name == "files" ? nullptr : loadModule(name)) {}

int NameServiceSource::listGroups(std::vector<GroupRecord>& out) const {
    if (module_ == nullptr) return readFiles(GROUP_FILE, ::fgetgrent_r, groupRecord, out);
    return Module::list(module_->setgrent, module_->getgrent, module_->endgrent, groupRecord, out);
}

int NameServiceSource::listUsers(std::vector<UserRecord>& out) const {
    if (module_ == nullptr) return readFiles(PASSWD_FILE, ::fgetpwent_r, userRecord, out);
    return Module::list(module_->setpwent, module_->getpwent, module_->endpwent, userRecord, out);
}

int NameServiceSource::findGroup(const std::string& name, std::optional<GroupRecord>& out) const {
    if (module_ == nullptr) {
        return findInFiles(GROUP_FILE, ::fgetgrent_r, groupRecord,
                           [&](const GroupRecord& g) { return g.name == name; }, out);
    }
    return Module::find(module_->getgrnam, name.c_str(), groupRecord, out);
}

int NameServiceSource::findGroup(gid_t gid, std::optional<GroupRecord>& out) const {
    if (module_ == nullptr) {
        return findInFiles(GROUP_FILE, ::fgetgrent_r, groupRecord,
                           [&](const GroupRecord& g) { return g.gid == gid; }, out);
    }
    return Module::find(module_->getgrgid, gid, groupRecord, out);
}

int NameServiceSource::findUser(const std::string& name, std::optional<UserRecord>& out) const {
    if (module_ == nullptr) {
        return findInFiles(PASSWD_FILE, ::fgetpwent_r, userRecord,
                           [&](const UserRecord& u) { return u.name == name; }, out);
    }
    return Module::find(module_->getpwnam, name.c_str(), userRecord, out);
}

bool NameServiceSource::answersLogins() const {
    return module_ != nullptr && module_->initgroups != nullptr;
}

void NameServiceSource::addLoginGroups(UserRecord& user) const {
    if (!answersLogins()) return;
    long size = 64;
    long count = 0;
    auto* groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * static_cast<std::size_t>(size)));
    if (groups == nullptr) return;
    int err = 0;
    module_->initgroups(user.name.c_str(), user.gid, &count, &size, &groups, -1, &err);
    if (groups != nullptr) user.groups.insert(user.groups.end(), groups, groups + std::max(count, 0L));
    std::free(groups);
}

}  // namespace tavik_helper
