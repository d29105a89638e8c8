#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavik_helper {

// The sources an nsswitch.conf text names for `database`: the words after `database:` on every line that
// names it (in any case; a line beginning with '#' is a comment), each once, in their order. Every line
// counts, whichever the C library takes: a source more is asked for nothing, a source less could hide a
// member. Bracketed actions such as "[NOTFOUND=return]" are left out: they choose when the C library stops
// asking, and each source is asked alone, so what stands after one is asked all the same.
std::vector<std::string> nsswitchSources(std::string_view text, std::string_view database);

// The sources of the users and groups by an nsswitch.conf text, as the C library takes them: a database
// without a line (or with an empty one) has the files; `initgroups` without a line has the group line's.
// Where `compat` is among a database's sources, so are those of its `passwd_compat` or `group_compat` line
// (nis where there is none), which its "+" lines bring in.
struct NameServiceSources {
    std::vector<std::string> users;   // passwd
    std::vector<std::string> groups;  // group and initgroups: what newgrp, sg and logins find a group in
    std::vector<std::string> logins;  // initgroups: what a login asks for its user's groups
};
NameServiceSources nameServiceSources(std::string_view nsswitchText);

}  // namespace tavik_helper
