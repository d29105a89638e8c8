#include "helper/client_group.hpp"

#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tavik_helper {

namespace {

struct GroupEntry {
    std::string name, password;
    gid_t gid;
    std::vector<std::string> members;
};

struct ShadowEntry {
    std::string name, password;
    std::vector<std::string> admins, members;
};

struct UserEntry {
    std::string name;
    gid_t gid;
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

// Every entry of an account file, parsed by the C library's own reader for that file (what newgrp and sg
// see through it, malformed lines skipped alike). 0, or the errno of the failure; a missing file is an
// empty one where `missingIsEmpty`.
template <typename Raw>
int readEntries(const std::string& path, bool missingIsEmpty, int (*next)(FILE*, Raw*, char*, size_t, Raw**),
                const std::function<void(const Raw&)>& take) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return errno == ENOENT && missingIsEmpty ? 0 : errno;
    std::vector<char> buffer(16384);
    int err = 0;
    for (;;) {
        Raw raw{};
        Raw* found = nullptr;
        const int rc = next(file, &raw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
            buffer.resize(buffer.size() * 2);  // the reader goes back to the start of the line
            continue;
        }
        if (rc == ENOENT) break;
        if (rc != 0 || found == nullptr) {
            err = rc != 0 ? rc : EIO;
            break;
        }
        take(*found);
    }
    std::fclose(file);
    return err;
}

// A password field that lets nobody in: empty, or one that no password hash can equal.
bool noPassword(std::string_view field) {
    return field.empty() || field.front() == '!' || field.front() == '*';
}

std::string cannotRead(const std::string& path, int err) {
    return "cannot read " + path + ": " + std::strerror(err);
}

// Why the group cannot be the client's identity, or empty with its gid set.
std::string refusalFromFiles(const std::string& name, const AccountFiles& files, gid_t& gid) {
    const std::string group = "socket group '" + name + "'";
    const std::string alone = "; it must be the client's alone";

    std::vector<GroupEntry> groups;
    if (const int err = readEntries<::group>(files.group, false, ::fgetgrent_r, [&](const ::group& g) {
            groups.push_back({g.gr_name, g.gr_passwd ? g.gr_passwd : "", g.gr_gid, listOf(g.gr_mem)});
        }))
        return cannotRead(files.group, err);
    const GroupEntry* own = nullptr;
    for (const GroupEntry& g : groups) {
        if (g.name != name) continue;
        if (own != nullptr) return group + " is listed more than once in " + files.group;
        own = &g;
    }
    if (own == nullptr) return group + " not found";
    gid = own->gid;
    for (const GroupEntry& g : groups) {
        if (&g != own && g.gid == gid)
            return group + " shares its gid " + std::to_string(gid) + " with group '" + g.name + "'" + alone;
    }
    if (!own->members.empty()) return group + " has members (" + joined(own->members) + ")" + alone;
    if (own->password != "x" && !noPassword(own->password))
        return group + " has a password in " + files.group + alone;

    std::string shadowRefusal;
    if (const int err = readEntries<::sgrp>(files.gshadow, true, ::fgetsgent_r, [&](const ::sgrp& s) {
            if (!shadowRefusal.empty() || s.sg_namp == nullptr || name != s.sg_namp) return;
            const auto members = listOf(s.sg_mem), admins = listOf(s.sg_adm);
            const std::string in = " in " + files.gshadow;
            if (!members.empty()) {
                shadowRefusal = group + " has members" + in + " (" + joined(members) + ")" + alone;
            } else if (!admins.empty()) {
                shadowRefusal = group + " has administrators" + in + " (" + joined(admins) + ")" + alone;
            } else if (!noPassword(s.sg_passwd ? s.sg_passwd : "")) {
                shadowRefusal = group + " has a password" + in + alone;
            }
        }))
        return cannotRead(files.gshadow, err);
    if (!shadowRefusal.empty()) return shadowRefusal;

    std::vector<std::string> users;
    if (const int err = readEntries<::passwd>(files.passwd, false, ::fgetpwent_r, [&](const ::passwd& p) {
            if (p.pw_gid == gid) users.emplace_back(p.pw_name);
        }))
        return cannotRead(files.passwd, err);
    if (!users.empty()) return group + " is the primary group of " + joined(users) + alone;
    return {};
}

}  // namespace

bool ClientGroup::Stamp::operator==(const Stamp& o) const {
    return err == o.err && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

ClientGroup::ClientGroup(std::string name, AccountFiles files) : name_(std::move(name)), files_(std::move(files)) {}

std::vector<ClientGroup::Stamp> ClientGroup::stamps() const {
    std::vector<Stamp> out;
    for (const std::string* path : {&files_.group, &files_.gshadow, &files_.passwd}) {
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
    if (seen_ && *seen_ == now) return refusal_;
    seen_ = std::move(now);
    gid_t found = 0;
    refusal_ = refusalFromFiles(name_, files_, found);
    if (refusal_.empty()) {
        if (!gid_) gid_ = found;
        if (found != *gid_) {
            refusal_ = "socket group '" + name_ + "' now has gid " + std::to_string(found) + ", not the socket's " +
                       std::to_string(*gid_);
        }
    }
    return refusal_;
}

PeerDecision ClientGroupGuard::check(int connectionFd) const {
    const std::string& why = group_.refusal();
    if (why != logged_) {
        if (log_) {
            log_(why.empty() ? "socket group '" + group_.name() + "' is the client's alone again; serving"
                             : why + "; refusing every client until it is mended");
        }
        logged_ = why;
    }
    if (!why.empty()) return {false, "while the socket group is unfit: " + why};
    return inner_->check(connectionFd);
}

}  // namespace tavik_helper
