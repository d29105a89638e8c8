#include "helper/name_service.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "helper/entries.hpp"
#include "helper/nsswitch.hpp"
#include "helper/subordinate_ids.hpp"

namespace tavik_helper {

namespace {

std::vector<std::string> listOf(char** names) {
    std::vector<std::string> out;
    for (char** n = names; n != nullptr && *n != nullptr; ++n) out.emplace_back(*n);
    return out;
}

GroupRecord groupRecord(const ::group& g) {
    return {g.gr_name, g.gr_gid, listOf(g.gr_mem)};
}

UserRecord userRecord(const ::passwd& p) {
    return {p.pw_name, p.pw_uid, p.pw_gid, {}};
}

// Every entry the name service lists for one database; its listing is closed again on every way out.
template <typename Raw, typename Entry>
int listEntries(void (*open)(), void (*close)(), int (*next)(Raw*, char*, size_t, Raw**),
                Entry (*convert)(const Raw&), std::vector<Entry>& out) {
    const int err = collectEntries<Raw, Entry>(open, next, convert, out);
    close();
    return err;
}

bool sameRecord(const GroupRecord& a, const GroupRecord& b) {
    return a.name == b.name && a.gid == b.gid && a.members == b.members;
}

bool sameRecord(const UserRecord& a, const UserRecord& b) {
    return a.name == b.name && a.uid == b.uid && a.gid == b.gid;
}

// The name service's answer to one lookup, added to `out` unless it is listed there already. 0 also when
// nothing has the key; otherwise the errno of the failure.
template <typename Raw, typename Key, typename Entry>
int lookUp(int (*find)(Key, Raw*, char*, size_t, Raw**), Key key, Entry (*convert)(const Raw&),
           std::vector<Entry>& out) {
    for (std::size_t size = FIRST_ENTRY_BUFFER;; size *= 2) {
        std::vector<char> buffer(size);
        Raw raw{};
        Raw* found = nullptr;
        const int rc = find(key, &raw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < LARGEST_ENTRY_BUFFER) continue;
        if (rc == ENOENT || (rc == 0 && found == nullptr)) return 0;
        if (rc != 0) return rc;
        Entry entry = convert(*found);
        const auto same = [&](const Entry& listed) { return sameRecord(listed, entry); };
        if (std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(entry));
        return 0;
    }
}

std::string cannotAsk(const std::string& what, int err) {
    return "cannot " + what + " of the name service: " + std::strerror(err);
}

// The names of the users and groups that systemd's drop-in records give, by name: NAME.user, NAME.group
// and USER:GROUP.membership. Numbers are left out: those records are listed. Empty, or why a directory
// that is there could not be read.
std::string systemdRecordNames(std::vector<std::string>& users, std::vector<std::string>& groups) {
    for (const char* dir : SYSTEMD_RECORD_DIRS) {
        DIR* d = ::opendir(dir);
        if (d == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::string("cannot read ") + dir + ": " + std::strerror(errno);
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string_view entry = e->d_name;
            const auto named = [&](std::string_view suffix, std::vector<std::string>& out) {
                if (!entry.ends_with(suffix)) return;
                const std::string_view stem = entry.substr(0, entry.size() - suffix.size());
                if (stem.empty() || stem.find_first_not_of("0123456789") == std::string_view::npos) return;
                out.emplace_back(stem);
            };
            named(".user", users);
            named(".group", groups);
            if (entry.ends_with(".membership")) {
                const std::string_view pair =
                    entry.substr(0, entry.size() - std::string_view(".membership").size());
                if (const auto colon = pair.find(':'); colon != std::string_view::npos) {
                    users.emplace_back(pair.substr(0, colon));
                    groups.emplace_back(pair.substr(colon + 1));
                }
            }
        }
        ::closedir(d);
    }
    return {};
}

// The group under its name and under its gid, added to the view unless listed there already.
std::string lookUpGroup(const std::string& name, gid_t gid, NameServiceView& view) {
    if (const int err = lookUp(::getgrnam_r, name.c_str(), groupRecord, view.groups))
        return cannotAsk("look up group '" + name + "'", err);
    if (const int err = lookUp(::getgrgid_r, gid, groupRecord, view.groups))
        return cannotAsk("look up gid " + std::to_string(gid), err);
    return {};
}

// Every group a login of the user gets, from every source, including those that give memberships only
// this way (an "initgroups" line of their own in nsswitch.conf, nested directory groups). Its cost grows
// with the groups of the files, which it reads whole: asked for one user, or for every user only where
// addLoginGroups has no other way.
std::string loginGroups(UserRecord& user) {
    int count = 64;
    for (;;) {
        const int capacity = count;
        user.groups.resize(static_cast<std::size_t>(capacity));
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) >= 0) break;
        if (capacity >= (1 << 20)) return cannotAsk("list the groups of user '" + user.name + "'", E2BIG);
        count = std::max(count, capacity * 2);
    }
    user.groups.resize(static_cast<std::size_t>(count));
    return {};
}

// A source's own answer to which groups a login of one user gets: the function the C library's
// getgrouplist calls in that source's module (libnss_NAME.so.2).
using SourceLoginGroups = nss_status (*)(const char* user, gid_t group, long* start, long* size,
                                         gid_t** groups, long limit, int* err);

struct SourceModule {
    bool loaded = false;
    SourceLoginGroups loginGroups = nullptr;  // null where the module has no such answer
};

SourceModule sourceModule(const std::string& source) {
    static std::mutex mutex;
    static std::map<std::string, SourceModule> found;  // modules stay loaded, as the C library's do
    const std::lock_guard lock(mutex);
    if (const auto known = found.find(source); known != found.end()) return known->second;
    SourceModule module;
    // Only a name the C library could load: no path, nothing to climb out of its directory with.
    if (!source.empty() && source.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789_-") == std::string::npos) {
        if (void* handle = ::dlopen(("libnss_" + source + ".so.2").c_str(), RTLD_LAZY)) {
            module.loaded = true;
            module.loginGroups = reinterpret_cast<SourceLoginGroups>(
                ::dlsym(handle, ("_nss_" + source + "_initgroups_dyn").c_str()));
        }
    }
    found.emplace(source, module);
    return module;
}

// Adds to `user.groups` what a login gets from the source alone. A source that fails gives what it gave
// before failing, as getgrouplist takes it.
void addLoginGroupsOf(SourceLoginGroups function, UserRecord& user) {
    long size = 64;
    long count = 0;
    auto* groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * static_cast<std::size_t>(size)));
    if (groups == nullptr) return;
    int err = 0;
    function(user.name.c_str(), user.gid, &count, &size, &groups, -1, &err);
    if (groups != nullptr) user.groups.insert(user.groups.end(), groups, groups + std::max(count, 0L));
    std::free(groups);
}

// The groups each user gets at login, by the listing: their primary group and every group that lists
// them as a member, read once for all users. Then, user by user, what the sources that give memberships
// another way add (membershipOnlySources), each asked alone. A module without an answer of its own gives
// a login what its group listing gives: the listing above holds that where the group line names it, and
// getgrouplist is asked, whose cost grows with the groups of the files, only where it does not. A module
// the C library cannot load gives a login nothing.
std::string addLoginGroups(NameServiceView& view) {
    std::unordered_map<std::string, std::vector<gid_t>> memberOf;
    for (const GroupRecord& g : view.groups) {
        for (const std::string& member : g.members) memberOf[member].push_back(g.gid);
    }
    std::string nsswitch;
    const int err = readWholeFile("/etc/nsswitch.conf", true, nsswitch);
    if (err != 0) return "cannot read /etc/nsswitch.conf: " + std::string(std::strerror(err));
    const std::vector<std::string> listed = nsswitchSources(nsswitch, "group");
    std::vector<SourceLoginGroups> asked;
    bool askEverySource = false;
    for (const std::string& source : membershipOnlySources(nsswitch)) {
        const SourceModule module = sourceModule(source);
        if (module.loginGroups != nullptr) {
            asked.push_back(module.loginGroups);
        } else if (module.loaded && std::find(listed.begin(), listed.end(), source) == listed.end()) {
            askEverySource = true;
        }
    }
    for (UserRecord& user : view.users) {
        user.groups = {user.gid};
        if (const auto found = memberOf.find(user.name); found != memberOf.end())
            user.groups.insert(user.groups.end(), found->second.begin(), found->second.end());
        if (askEverySource) {
            UserRecord login = user;
            if (std::string why = loginGroups(login); !why.empty()) return why;
            user.groups.insert(user.groups.end(), login.groups.begin(), login.groups.end());
        }
        for (const SourceLoginGroups function : asked) addLoginGroupsOf(function, user);
        std::sort(user.groups.begin(), user.groups.end());
        user.groups.erase(std::unique(user.groups.begin(), user.groups.end()), user.groups.end());
    }
    return {};
}

}  // namespace

bool addSourceLoginGroups(const std::string& source, UserRecord& user) {
    const SourceLoginGroups function = sourceModule(source).loginGroups;
    if (function != nullptr) addLoginGroupsOf(function, user);
    return function != nullptr;
}

std::string readSystemNameService(const std::string& name, gid_t gid, NameServiceView& view) {
    view = {};
    if (const int err = listEntries(::setpwent, ::endpwent, ::getpwent_r, userRecord, view.users))
        return cannotAsk("list the users", err);
    if (const int err = listEntries(::setgrent, ::endgrent, ::getgrent_r, groupRecord, view.groups))
        return cannotAsk("list the groups", err);
    std::vector<std::string> userNames, groupNames;
    if (std::string why = systemdRecordNames(userNames, groupNames); !why.empty()) return why;
    for (const std::string& user : userNames) {
        if (const int err = lookUp(::getpwnam_r, user.c_str(), userRecord, view.users))
            return cannotAsk("look up user '" + user + "'", err);
    }
    for (const std::string& group : groupNames) {
        if (const int err = lookUp(::getgrnam_r, group.c_str(), groupRecord, view.groups))
            return cannotAsk("look up group '" + group + "'", err);
    }
    if (std::string why = lookUpGroup(name, gid, view); !why.empty()) return why;
    return addLoginGroups(view);
}

std::string lookUpSystemNameService(const std::string& name, gid_t gid, std::optional<uid_t> uid,
                                    NameServiceView& view) {
    view = {};
    if (std::string why = lookUpGroup(name, gid, view); !why.empty()) return why;
    if (!uid) return {};
    if (const int err = lookUp(::getpwuid_r, *uid, userRecord, view.users))
        return cannotAsk("look up uid " + std::to_string(*uid), err);
    for (UserRecord& user : view.users) {
        if (std::string why = loginGroups(user); !why.empty()) return why;
    }
    return {};
}

}  // namespace tavik_helper
