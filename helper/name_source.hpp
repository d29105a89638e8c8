#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/name_service.hpp"

namespace tavik_helper {

GroupRecord groupRecord(const ::group& g);
UserRecord userRecord(const ::passwd& p);

// One source of the name service (a service name of nsswitch.conf) asked alone, as the C library asks it
// within its chain of sources but without the chain: whatever action items say when to stop, and whichever
// source answers a lookup first, each source's own entries are seen. Asked through its own module
// (libnss_NAME.so.2, loaded by name only: letters, digits, '_' and '-'), or for "files" the account files
// that the C library reads for it. A source whose module cannot be loaded, has no such function or says
// it is unavailable gives nothing, as it gives the C library's callers nothing. Each call returns 0, or the
// errno of a failure (a source that says to try again).
class NameServiceSource {
  public:
    explicit NameServiceSource(const std::string& name);

    // Every entry the source lists, appended to `out`.
    int listGroups(std::vector<GroupRecord>& out) const;
    int listUsers(std::vector<UserRecord>& out) const;
    // The entry the source finds under a name or number (also one it does not list), or none.
    int findGroup(const std::string& name, std::optional<GroupRecord>& out) const;
    int findGroup(gid_t gid, std::optional<GroupRecord>& out) const;
    int findUser(const std::string& name, std::optional<UserRecord>& out) const;

    // Whether the source lists every entry it finds (the files): its listing holds what a lookup finds.
    bool listsAll() const { return module_ == nullptr; }

    // Whether the source's module has an answer of its own to which groups a login of a user gets; one
    // without it gives a login the groups its listing names the user in (the C library reads its listing).
    bool answersLogins() const;
    // Adds to `user.groups` what a login of theirs gets from this source alone. A source that fails gives
    // what it gave before failing, as the C library's getgrouplist takes it.
    void addLoginGroups(UserRecord& user) const;

    struct Module;

  private:
    const Module* module_;  // null for the files
};

}  // namespace tavik_helper
