/*
 * Decides whether anyone but the client could hold a named group, and answers with the reason as
 * text, where an empty string means nobody was found who could. A look stamps the account files,
 * reads them again if a stamp differs from the last look, and then puts the question to the name
 * service through a callback that either walks the accounts or looks up one user. The files'
 * verdict is kept between looks, while the name service's is made afresh. The first gid to pass a
 * whole look is remembered, and later looks are held to it.
 */
#include "helper/client_group.hpp"

#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "helper/entries.hpp"
#include "helper/subordinate_ids.hpp"

namespace tavik_helper {

namespace {

// GroupRecord has no place for the password, so the field from the file travels beside it until
// refusalFromFiles has judged it.
struct GroupEntry {
    GroupRecord record;
    std::string password;
};

struct ShadowEntry {
    std::string name, password;
    std::vector<std::string> admins, members;
};

// A null array and one that starts with a null both give an empty list.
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

GroupEntry groupEntry(const ::group& g) {
    return {{g.gr_name, g.gr_gid, listOf(g.gr_mem)}, g.gr_passwd ? g.gr_passwd : ""};
}

ShadowEntry shadowEntry(const ::sgrp& s) {
    return {s.sg_namp ? s.sg_namp : "", s.sg_passwd ? s.sg_passwd : "", listOf(s.sg_adm), listOf(s.sg_mem)};
}

// The group list stays empty: a passwd line gives only the primary gid, and that is all
// refusalFromFiles compares.
UserRecord userEntry(const ::passwd& p) {
    return {p.pw_name, p.pw_uid, p.pw_gid, {}};
}

// A password field that lets nobody in: empty, or one that no password hash can equal.
bool noPassword(std::string_view field) {
    // The first character decides, so "!$6$salt$hash" counts as no password although a hash
    // follows. The test for empty must come first, as front() needs a character.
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
        // The last gid is start + count - 1, so 800 with a count of 200 ends at 999. The sum is
        // capped at ULONG_MAX rather than wrapping, and a count of 0 becomes ULONG_MAX in count -
        // 1, which makes the range run to the top.
        const unsigned long last = r.count - 1 > ULONG_MAX - r.start ? ULONG_MAX : r.start + (r.count - 1);
        out.push_back(r.owner + ": " + std::to_string(r.start) + " to " + std::to_string(last));
    }
    return joined(out);
}

// Why the group cannot be the client's identity by the account files, or empty with its gid set.
Finding refusalFromFiles(const std::string& name, const AccountFiles& files, gid_t& gid) {
    const std::string group = groupText(name);

    std::vector<GroupEntry> groups;
    if (const int err = readFileEntries(files.group, false, ::fgetgrent_r, groupEntry, groups))
        return cannotRead(files.group, err);
    // Points into groups, which must not grow or be reordered while this is in use.
    const GroupEntry* own = nullptr;
    for (const GroupEntry& g : groups) {
        if (g.record.name != name) continue;
        if (own != nullptr) return {group + " is listed more than once in " + files.group};
        own = &g;
    }
    if (own == nullptr) return {group + " not found"};
    // Set before the remaining checks, so it is filled in even when one of them refuses; judge
    // uses it only when none did.
    gid = own->record.gid;
    // The group itself is told apart by address, so the search finds a twin listed before it as
    // well as after it.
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
    if (const int err = readFileEntries(files.gshadow, true, ::fgetsgent_r, shadowEntry, shadows))
        return cannotRead(files.gshadow, err);
    // The loop goes on after a clean entry, so a second entry of the same name is judged too;
    // having no entry at all is no refusal.
    for (const ShadowEntry& s : shadows) {
        if (s.name != name) continue;
        const std::string in = " in " + files.gshadow;
        if (!s.members.empty()) return {group + " has members" + in + " (" + joined(s.members) + ")" + ALONE};
        if (!s.admins.empty())
            return {group + " has administrators" + in + " (" + joined(s.admins) + ")" + ALONE};
        if (!noPassword(s.password)) return {group + " has a password" + in + ALONE};
    }

    std::vector<UserRecord> users;
    if (const int err = readFileEntries(files.passwd, false, ::fgetpwent_r, userEntry, users))
        return cannotRead(files.passwd, err);
    // Collected in full before refusing, so that the message names each such user at once.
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
    // Counts clean listings only, since a listing with another gid or with members returns at
    // once. Zero passes; two do not.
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
        // A user is named once: with primary gid 900 and login groups {900, 5} they count as
        // primary, not as a member too.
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

}  // namespace

// A file that is missing at both looks has the same errno and default fields, so it counts as
// unchanged.
bool ClientGroup::Stamp::operator==(const Stamp& o) const {
    return err == o.err && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

ClientGroup::ClientGroup(std::string name, AccountFiles files, NameService nameService)
    : name_(std::move(name)), files_(std::move(files)), nameService_(std::move(nameService)) {}

std::vector<ClientGroup::Stamp> ClientGroup::stamps() const {
    std::vector<Stamp> out;
    // The order is fixed because judge compares two of these lists position by position.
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

const std::string& ClientGroup::judge(
    const std::function<std::string(gid_t, NameServiceView&)>& askNameService) {
    // Stamped before reading: a change made while the files are read shows at the next look.
    std::vector<Stamp> now = stamps();
    // True on the first look, when nothing has been seen, and whenever a stamp differs. All the
    // files are then judged together, since a verdict draws on several of them.
    if (!seen_ || *seen_ != now) {
        seen_ = std::move(now);
        // Cleared so that the gid of an earlier reading does not linger when the group is no
        // longer found.
        filesGid_ = 0;
        const Finding files = refusalFromFiles(name_, files_, filesGid_);
        filesRefusal_ = files.why;
        filesUnread_ = files.unread;
        // Only the text is kept: each refusal from subidSourceFinding is an unread one, so judge
        // sets that flag itself.
        subidUnread_ = subidSourceFinding(files_).why;
    }
    // Starting again from the files' verdict drops whatever the name service caused at the last
    // look.
    refusal_ = filesRefusal_;
    unread_ = filesUnread_;
    if (!refusal_.empty()) return refusal_;
    // With 900 remembered and 901 in the files, this refuses before the name service is asked
    // about a gid that the socket does not have.
    if (gid_ && filesGid_ != *gid_) {
        refusal_ = groupText(name_) + " now has gid " + std::to_string(filesGid_) + ", not the socket's " +
                   std::to_string(*gid_);
        return refusal_;
    }
    NameServiceView view;
    // Text from the callback means that the lookup failed, so the view is not judged and the
    // refusal counts as unread.
    if (std::string why = askNameService(filesGid_, view); !why.empty()) {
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
    // Set once, and only by a look without a refusal: a group that was unfit from the start leaves
    // it empty.
    if (refusal_.empty() && !gid_) gid_ = filesGid_;
    return refusal_;
}

// The reference is to a member that the next look overwrites, by this method or by refusalFor, so
// copy the text to keep it.
const std::string& ClientGroup::refusal() {
    return judge([&](gid_t gid, NameServiceView& view) { return nameService_.everyone(name_, gid, view); });
}

const std::string& ClientGroup::refusalFor(std::optional<uid_t> uid) {
    return judge(
        [&](gid_t gid, NameServiceView& view) { return nameService_.oneUser(name_, gid, uid, view); });
}

}  // namespace tavik_helper
