#include "helper/name_service.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "helper/entries.hpp"
#include "helper/name_source.hpp"
#include "helper/nsswitch.hpp"
#include "helper/subordinate_ids.hpp"

namespace tavik_helper {

namespace {

bool sameEntry(const GroupRecord& a, const GroupRecord& b) {
    return a.name == b.name && a.gid == b.gid && a.members == b.members;
}

bool sameEntry(const UserRecord& a, const UserRecord& b) {
    return a.name == b.name && a.uid == b.uid && a.gid == b.gid;
}

std::string entryKey(const GroupRecord& g) {
    std::string key = g.name + '\0' + std::to_string(g.gid);
    for (const std::string& member : g.members) key += '\0' + member;
    return key;
}

std::string entryKey(const UserRecord& u) {
    return u.name + '\0' + std::to_string(u.uid) + '\0' + std::to_string(u.gid);
}

// Adds an entry that a lookup found unless `out` holds the same already (a listing or another lookup
// found it too). A few lookups against the whole listing: a scan costs less than an index.
template <typename Entry>
void addFound(std::optional<Entry> found, std::vector<Entry>& out) {
    const auto same = [&](const Entry& listed) { return sameEntry(listed, *found); };
    if (found && std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(*found));
}

// Adds one source's listing: an entry that an earlier source gave already is the same entry (the files
// and compat read the same file), not a second listing of it, while the source's own listing is kept whole
// (a group that one source lists twice is listed twice). Indexed only where two sources list something.
template <typename Entry>
void addListing(std::vector<Entry> listed, std::vector<Entry>& out) {
    if (out.empty()) {
        out = std::move(listed);
        return;
    }
    std::unordered_set<std::string> earlier;
    if (!listed.empty()) {
        for (const Entry& entry : out) earlier.insert(entryKey(entry));
    }
    for (Entry& entry : listed) {
        if (earlier.count(entryKey(entry)) == 0) out.push_back(std::move(entry));
    }
}

// The name service's answer to one lookup through its chain of sources, added to `out` unless it is
// listed there already. 0 also when nothing has the key; otherwise the errno of the failure.
template <typename Raw, typename Key, typename Entry>
int lookUp(int (*find)(Key, Raw*, char*, size_t, Raw**), Key key, Entry (*convert)(const Raw&),
           std::vector<Entry>& out) {
    std::optional<Entry> found;
    const int err = findEntry<Raw, Entry>(
        [&](Raw* raw, char* buffer, std::size_t size, Raw** entry) { return find(key, raw, buffer, size, entry); },
        convert, found);
    if (err != 0) return err;
    addFound(std::move(found), out);
    return 0;
}

std::string cannotAsk(const std::string& what, int err) {
    return "cannot " + what + " of the name service: " + std::strerror(err);
}

bool has(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The names of the users and groups that systemd's drop-in records give, by name: NAME.user and
// NAME.group. Numbers are left out: those records are listed. Memberships (USER:GROUP.membership) are
// left out too: one in the client group shows in systemd's own lookup of the group, and one in a group of
// another name matters only where that group has the client gid, which that group's own entry shows. Empty, or why a directory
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
        }
        ::closedir(d);
    }
    return {};
}

// The group under its name and under its gid through the chain of sources, added to the view.
std::string lookUpGroup(const std::string& name, gid_t gid, NameServiceView& view) {
    if (const int err = lookUp(::getgrnam_r, name.c_str(), groupRecord, view.groups))
        return cannotAsk("look up group '" + name + "'", err);
    if (const int err = lookUp(::getgrgid_r, gid, groupRecord, view.groups))
        return cannotAsk("look up gid " + std::to_string(gid), err);
    return {};
}

// Every group a login of the user gets, from every source: the C library's own answer, whose cost grows
// with the groups of the files, which it reads whole. Asked for one user only.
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

// Sources whose logins give a user no group beyond what the walk reads of them whole, so that none is
// asked user by user: the files' logins get the groups that name the user in /etc/group; compat's those
// and what the sources of its "+" lines give (each a source of the walk's own); systemd's the groups of
// its memberships (drop-ins, user database services), and whichever of them is the client group by name
// or gid shows in its own lookup of that name or gid.
bool readWhole(const std::string& source) {
    return source == "files" || source == "compat" || source == "systemd";
}

// The groups each user gets at login: their primary group and every group that a source names them a
// member of, and, user by user, what each login source adds that answers logins its own way (a directory,
// whose logins may get nested groups that its entries do not name).
void addLoginGroups(NameServiceView& view, const std::vector<std::string>& logins) {
    std::unordered_map<std::string, std::vector<gid_t>> memberOf;
    for (const GroupRecord& g : view.groups) {
        for (const std::string& member : g.members) memberOf[member].push_back(g.gid);
    }
    std::vector<NameServiceSource> asked;
    for (const std::string& name : logins) {
        // A module without an answer of its own gives a login what its listing names the user in: that
        // listing is read whole.
        if (NameServiceSource source(name); !readWhole(name) && source.answersLogins()) asked.push_back(source);
    }
    for (UserRecord& user : view.users) {
        user.groups = {user.gid};
        if (const auto found = memberOf.find(user.name); found != memberOf.end())
            user.groups.insert(user.groups.end(), found->second.begin(), found->second.end());
        for (const NameServiceSource& source : asked) source.addLoginGroups(user);
        std::sort(user.groups.begin(), user.groups.end());
        user.groups.erase(std::unique(user.groups.begin(), user.groups.end()), user.groups.end());
    }
}

}  // namespace

std::string readSystemNameService(const std::string& name, gid_t gid, NameServiceView& view) {
    view = {};
    std::string nsswitch;
    if (const int err = readWholeFile("/etc/nsswitch.conf", true, nsswitch))
        return "cannot read /etc/nsswitch.conf: " + std::string(std::strerror(err));
    const NameServiceSources sources = nameServiceSources(nsswitch);

    for (const std::string& source : sources.users) {
        std::vector<UserRecord> listed;
        if (const int err = NameServiceSource(source).listUsers(listed)) return cannotAsk("list the users", err);
        addListing(std::move(listed), view.users);
    }
    for (const std::string& source : sources.groups) {
        std::vector<GroupRecord> listed;
        if (const int err = NameServiceSource(source).listGroups(listed)) return cannotAsk("list the groups", err);
        addListing(std::move(listed), view.groups);
    }
    // What systemd's records give by name alone, asked of systemd alone: another source that answers the
    // name first (the files) must not hide them.
    const bool systemdUsers = has(sources.users, "systemd"), systemdGroups = has(sources.groups, "systemd");
    if (systemdUsers || systemdGroups) {
        std::vector<std::string> userNames, groupNames;
        if (std::string why = systemdRecordNames(userNames, groupNames); !why.empty()) return why;
        const NameServiceSource systemd("systemd");
        for (const std::string& user : systemdUsers ? userNames : std::vector<std::string>{}) {
            std::optional<UserRecord> found;
            if (const int err = systemd.findUser(user, found)) return cannotAsk("look up user '" + user + "'", err);
            addFound(std::move(found), view.users);
        }
        for (const std::string& group : systemdGroups ? groupNames : std::vector<std::string>{}) {
            std::optional<GroupRecord> found;
            if (const int err = systemd.findGroup(group, found))
                return cannotAsk("look up group '" + group + "'", err);
            addFound(std::move(found), view.groups);
        }
    }
    // The group under its name and its gid, asked of every source alone: one that lists nothing, or whose
    // entry another source's hides from a lookup through the chain, shows its own.
    for (const std::string& source : sources.groups) {
        const NameServiceSource asked(source);
        if (asked.listsAll()) continue;
        std::optional<GroupRecord> byName, byGid;
        if (const int err = asked.findGroup(name, byName)) return cannotAsk("look up group '" + name + "'", err);
        if (const int err = asked.findGroup(gid, byGid)) return cannotAsk("look up gid " + std::to_string(gid), err);
        addFound(std::move(byName), view.groups);
        addFound(std::move(byGid), view.groups);
    }
    addLoginGroups(view, sources.logins);
    return {};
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
