#include "helper/client_group.hpp"

#include <dirent.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "helper/subordinate_ids.hpp"

namespace tavik_helper {

namespace {

struct GroupEntry {
    GroupRecord record;
    std::string password;
};

struct ShadowEntry {
    std::string name, password;
    std::vector<std::string> admins, members;
};

std::vector<std::string> listOf(char** names) {
    std::vector<std::string> out;
    for (char** n = names; n != nullptr && *n != nullptr; ++n) out.emplace_back(*n);
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

GroupRecord groupRecord(const ::group& g) {
    return {g.gr_name, g.gr_gid, listOf(g.gr_mem)};
}

GroupEntry groupEntry(const ::group& g) {
    return {groupRecord(g), g.gr_passwd ? g.gr_passwd : ""};
}

ShadowEntry shadowEntry(const ::sgrp& s) {
    return {s.sg_namp ? s.sg_namp : "", s.sg_passwd ? s.sg_passwd : "", listOf(s.sg_adm), listOf(s.sg_mem)};
}

UserRecord userRecord(const ::passwd& p) {
    return {p.pw_name, p.pw_gid, {}};
}

constexpr std::size_t FIRST_BUFFER = 65536;
constexpr std::size_t LARGEST_BUFFER = std::size_t{1} << 24;

// Every entry a C library reader gives, from the start of the listing, which `start` (re)opens. An entry
// that does not fit the buffer is read again with a larger one, from the start: systemd's reader passes
// over such an entry instead of giving it again. 0, or the errno of the failure.
template <typename Raw, typename Entry>
int collect(const std::function<void()>& start,
            const std::function<int(Raw*, char*, std::size_t, Raw**)>& next, Entry (*convert)(const Raw&),
            std::vector<Entry>& out) {
    for (std::size_t size = FIRST_BUFFER;; size *= 2) {
        std::vector<char> buffer(size);
        out.clear();
        start();
        int rc = 0;
        for (;;) {
            Raw raw{};
            Raw* found = nullptr;
            rc = next(&raw, buffer.data(), buffer.size(), &found);
            if (rc != 0 || found == nullptr) break;
            out.push_back(convert(*found));
        }
        if (rc == 0 || rc == ENOENT) return 0;  // the end of the listing
        if (rc != ERANGE || size >= LARGEST_BUFFER) return rc;
    }
}

// Every entry of an account file, parsed by the C library's own reader for that file (what newgrp and sg
// see through it, malformed lines skipped alike). 0, or the errno of the failure; a missing file is an
// empty one where `missingIsEmpty`.
template <typename Raw, typename Entry>
int readEntries(const std::string& path, bool missingIsEmpty, int (*next)(FILE*, Raw*, char*, size_t, Raw**),
                Entry (*convert)(const Raw&), std::vector<Entry>& out) {
    out.clear();
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return errno == ENOENT && missingIsEmpty ? 0 : errno;
    const int err = collect<Raw, Entry>([&] { std::rewind(file); },
                                        [&](Raw* raw, char* buffer, std::size_t size, Raw** found) {
                                            return next(file, raw, buffer, size, found);
                                        },
                                        convert, out);
    std::fclose(file);
    return err;
}

// Every entry the name service lists for one database; its listing is closed again on every way out.
template <typename Raw, typename Entry>
int listEntries(void (*open)(), void (*close)(), int (*next)(Raw*, char*, size_t, Raw**),
                Entry (*convert)(const Raw&), std::vector<Entry>& out) {
    const int err = collect<Raw, Entry>(open, next, convert, out);
    close();
    return err;
}

bool sameRecord(const GroupRecord& a, const GroupRecord& b) {
    return a.name == b.name && a.gid == b.gid && a.members == b.members;
}

bool sameRecord(const UserRecord& a, const UserRecord& b) {
    return a.name == b.name && a.gid == b.gid;
}

// The name service's answer to one lookup, added to `out` unless it is listed there already. 0 also when
// nothing has the key; otherwise the errno of the failure.
template <typename Raw, typename Key, typename Entry>
int lookUp(int (*find)(Key, Raw*, char*, size_t, Raw**), Key key, Entry (*convert)(const Raw&),
           std::vector<Entry>& out) {
    for (std::size_t size = FIRST_BUFFER;; size *= 2) {
        std::vector<char> buffer(size);
        Raw raw{};
        Raw* found = nullptr;
        const int rc = find(key, &raw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < LARGEST_BUFFER) continue;
        if (rc == ENOENT || (rc == 0 && found == nullptr)) return 0;
        if (rc != 0) return rc;
        Entry entry = convert(*found);
        const auto same = [&](const Entry& listed) { return sameRecord(listed, entry); };
        if (std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(entry));
        return 0;
    }
}

// A password field that lets nobody in: empty, or one that no password hash can equal.
bool noPassword(std::string_view field) {
    return field.empty() || field.front() == '!' || field.front() == '*';
}

// A refusal, and whether it says only that the accounts could not be read.
struct Finding {
    std::string why;
    bool unread = false;
};

Finding cannotRead(const std::string& what, int err) {
    return {"cannot read " + what + ": " + std::strerror(err), true};
}

const std::string ALONE = "; it must be the client's alone";

std::string groupText(const std::string& name) {
    return "socket group '" + name + "'";
}

std::string rangesText(const std::vector<SubordinateRange>& ranges) {
    std::vector<std::string> out;
    for (const SubordinateRange& r : ranges) {
        const unsigned long last = r.count - 1 > ULONG_MAX - r.start ? ULONG_MAX : r.start + (r.count - 1);
        out.push_back(r.owner + ": " + std::to_string(r.start) + " to " + std::to_string(last));
    }
    return joined(out);
}

// Why the group cannot be the client's identity by the account files, or empty with its gid set.
Finding refusalFromFiles(const std::string& name, const AccountFiles& files, gid_t& gid) {
    const std::string group = groupText(name);

    std::vector<GroupEntry> groups;
    if (const int err = readEntries(files.group, false, ::fgetgrent_r, groupEntry, groups))
        return cannotRead(files.group, err);
    const GroupEntry* own = nullptr;
    for (const GroupEntry& g : groups) {
        if (g.record.name != name) continue;
        if (own != nullptr) return {group + " is listed more than once in " + files.group};
        own = &g;
    }
    if (own == nullptr) return {group + " not found"};
    gid = own->record.gid;
    for (const GroupEntry& g : groups) {
        if (&g != own && g.record.gid == gid)
            return {group + " shares its gid " + std::to_string(gid) + " with group '" + g.record.name + "'" +
                    ALONE};
    }
    if (!own->record.members.empty())
        return {group + " has members (" + joined(own->record.members) + ")" + ALONE};
    if (own->password != "x" && !noPassword(own->password))
        return {group + " has a password in " + files.group + ALONE};

    std::vector<ShadowEntry> shadows;
    if (const int err = readEntries(files.gshadow, true, ::fgetsgent_r, shadowEntry, shadows))
        return cannotRead(files.gshadow, err);
    for (const ShadowEntry& s : shadows) {
        if (s.name != name) continue;
        const std::string in = " in " + files.gshadow;
        if (!s.members.empty()) return {group + " has members" + in + " (" + joined(s.members) + ")" + ALONE};
        if (!s.admins.empty())
            return {group + " has administrators" + in + " (" + joined(s.admins) + ")" + ALONE};
        if (!noPassword(s.password)) return {group + " has a password" + in + ALONE};
    }

    std::vector<UserRecord> users;
    if (const int err = readEntries(files.passwd, false, ::fgetpwent_r, userRecord, users))
        return cannotRead(files.passwd, err);
    std::vector<std::string> primary;
    for (const UserRecord& u : users) {
        if (u.gid == gid) primary.push_back(u.name);
    }
    if (!primary.empty()) return {group + " is the primary group of " + joined(primary) + ALONE};

    std::string subgid;
    if (const int err = readWholeFile(files.subgid, true, subgid)) return cannotRead(files.subgid, err);
    if (const auto ranges = rangesHolding(subgid, gid); !ranges.empty())
        return {group + " has its gid " + std::to_string(gid) + " in subordinate gid ranges in " +
                files.subgid + " (" + rangesText(ranges) + ")" + ALONE};
    return {};
}

// Why the subordinate gids that newgidmap reads cannot all be read by the helper: a source other than
// the files in nsswitch.conf. Empty when they are the files'.
Finding subidSourceFinding(const AccountFiles& files) {
    std::string nsswitch;
    if (const int err = readWholeFile(files.nsswitch, true, nsswitch)) return cannotRead(files.nsswitch, err);
    const std::string source = subidSource(nsswitch);
    if (source == "files") return {};
    return {"cannot read the subordinate gid ranges of source '" + source + "' (subid in " + files.nsswitch +
                "): only " + files.subgid + " is read",
            true};
}

// Why the group cannot be the client's identity by what the name service says, or empty.
std::string refusalFromNameService(const std::string& name, gid_t gid, const NameServiceView& view) {
    const std::string group = groupText(name);
    const std::string in = " in the name service";
    int listed = 0;
    for (const GroupRecord& g : view.groups) {
        if (g.name == name) {
            if (g.gid != gid)
                return group + " has gid " + std::to_string(g.gid) + in + ", not " + std::to_string(gid);
            if (!g.members.empty())
                return group + " has members" + in + " (" + joined(g.members) + ")" + ALONE;
            ++listed;
        } else if (g.gid == gid) {
            return group + " shares its gid " + std::to_string(gid) + " with group '" + g.name + "'" + in +
                   ALONE;
        }
    }
    if (listed > 1) return group + " is listed more than once" + in;
    std::vector<std::string> primary, members;
    for (const UserRecord& u : view.users) {
        if (u.gid == gid) {
            primary.push_back(u.name);
        } else if (std::find(u.groups.begin(), u.groups.end(), gid) != u.groups.end()) {
            members.push_back(u.name);
        }
    }
    if (!primary.empty()) return group + " is the primary group of " + joined(primary) + in + ALONE;
    if (!members.empty()) return group + " has members" + in + " (" + joined(members) + ")" + ALONE;
    return {};
}

// Where systemd's name service finds the JSON records dropped in by hand (nss-systemd). It lists a record
// only under its number (UID.user, GID.group), yet finds one by its name as well: a record dropped
// without its number-named link still gives its user their groups at login.
constexpr std::array<const char*, 5> SYSTEMD_RECORD_DIRS = {"/etc/userdb", "/run/userdb", "/run/host/userdb",
                                                            "/usr/lib/userdb", "/usr/local/lib/userdb"};

// The names of the users and groups that systemd's drop-in records give, by name: NAME.user, NAME.group
// and USER:GROUP.membership. Numbers are left out: those records are listed. Empty, or why a directory
// that is there could not be read.
std::string systemdRecordNames(std::vector<std::string>& users, std::vector<std::string>& groups) {
    for (const char* dir : SYSTEMD_RECORD_DIRS) {
        DIR* d = ::opendir(dir);
        if (d == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return cannotRead(dir, errno).why;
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

std::string cannotAsk(const std::string& what, int err) {
    return "cannot " + what + " of the name service: " + std::strerror(err);
}

}  // namespace

std::string readSystemNameService(const std::string& name, gid_t gid, NameServiceView& view) {
    view = {};
    if (const int err = listEntries(::setpwent, ::endpwent, ::getpwent_r, userRecord, view.users))
        return cannotAsk("list the users", err);
    if (const int err = listEntries(::setgrent, ::endgrent, ::getgrent_r, groupRecord, view.groups))
        return cannotAsk("list the groups", err);
    std::vector<std::string> userNames, groupNames{name};
    if (std::string why = systemdRecordNames(userNames, groupNames); !why.empty()) return why;
    for (const std::string& user : userNames) {
        if (const int err = lookUp(::getpwnam_r, user.c_str(), userRecord, view.users))
            return cannotAsk("look up user '" + user + "'", err);
    }
    for (const std::string& group : groupNames) {
        if (const int err = lookUp(::getgrnam_r, group.c_str(), groupRecord, view.groups))
            return cannotAsk("look up group '" + group + "'", err);
    }
    if (const int err = lookUp(::getgrgid_r, gid, groupRecord, view.groups))
        return cannotAsk("look up gid " + std::to_string(gid), err);
    for (UserRecord& user : view.users) {
        // Every group a login of theirs gets, from every source, including those that give memberships
        // only this way (an "initgroups" line of their own in nsswitch.conf, nested directory groups).
        int count = 64;
        for (;;) {
            const int capacity = count;
            user.groups.resize(static_cast<std::size_t>(capacity));
            if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) >= 0) break;
            if (capacity >= (1 << 20)) return cannotAsk("list the groups of user '" + user.name + "'", E2BIG);
            count = std::max(count, capacity * 2);
        }
        user.groups.resize(static_cast<std::size_t>(count));
    }
    return {};
}

bool ClientGroup::Stamp::operator==(const Stamp& o) const {
    return err == o.err && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

ClientGroup::ClientGroup(std::string name, AccountFiles files, NameService nameService)
    : name_(std::move(name)), files_(std::move(files)), nameService_(std::move(nameService)) {}

std::vector<ClientGroup::Stamp> ClientGroup::stamps() const {
    std::vector<Stamp> out;
    for (const std::string* path :
         {&files_.group, &files_.gshadow, &files_.passwd, &files_.subgid, &files_.nsswitch}) {
        struct stat st {};
        Stamp s;
        if (::stat(path->c_str(), &st) != 0) {
            s.err = errno;
        } else {
            s = {0, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        }
        out.push_back(s);
    }
    return out;
}

const std::string& ClientGroup::refusal() {
    // Stamped before reading: a change made while the files are read shows at the next look.
    std::vector<Stamp> now = stamps();
    if (!seen_ || *seen_ != now) {
        seen_ = std::move(now);
        filesGid_ = 0;
        const Finding files = refusalFromFiles(name_, files_, filesGid_);
        filesRefusal_ = files.why;
        filesUnread_ = files.unread;
        subidUnread_ = subidSourceFinding(files_).why;
    }
    refusal_ = filesRefusal_;
    unread_ = filesUnread_;
    if (!refusal_.empty()) return refusal_;
    if (gid_ && filesGid_ != *gid_) {
        refusal_ = groupText(name_) + " now has gid " + std::to_string(filesGid_) + ", not the socket's " +
                   std::to_string(*gid_);
        return refusal_;
    }
    NameServiceView view;
    if (std::string why = nameService_(name_, filesGid_, view); !why.empty()) {
        refusal_ = std::move(why);
        unread_ = true;
        return refusal_;
    }
    refusal_ = refusalFromNameService(name_, filesGid_, view);
    // Ranges the helper cannot read may hold the gid: every peer is refused while they are configured,
    // but what was read is judged first, since a user seen able to hold the group is what lasts.
    if (refusal_.empty() && !subidUnread_.empty()) {
        refusal_ = subidUnread_;
        unread_ = true;
    }
    if (refusal_.empty() && !gid_) gid_ = filesGid_;
    return refusal_;
}

PeerDecision ClientGroupGuard::check(int connectionFd) const {
    if (!unfit_.empty()) return {false, unfit_};
    const std::string& why = group_.refusal();
    if (!why.empty() && !group_.unread()) {
        // A user could hold the group: whatever is mended later, a process of theirs may have made a
        // setgid file of it meanwhile, and that file would give the group to anyone who runs it.
        unfit_ = "since the socket group was found unfit: " + why;
        if (log_) {
            log_(why +
                 "; refusing every client until the helper is restarted: a process that held the group "
                 "meanwhile may have made a setgid file of it, so the group has to be made anew with a new "
                 "gid");
        }
        return {false, unfit_};
    }
    if (why != logged_) {
        if (log_) {
            log_(why.empty() ? groupText(group_.name()) + " is the client's alone again; serving"
                             : why + "; refusing every client until it is mended");
        }
        logged_ = why;
    }
    if (!why.empty()) return {false, "while the socket group cannot be checked: " + why};
    return inner_->check(connectionFd);
}

}  // namespace tavik_helper
