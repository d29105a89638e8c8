#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavik_helper {

// The sources an nsswitch.conf text names for `database`: the words after `database:` on every line that
// names it (in any case; a line beginning with '#' is a comment), each once, in their order. Every line
// counts, whichever the C library takes: a source more is asked for nothing, a source less could hide a
// member. Bracketed actions such as "[NOTFOUND=return]" are left out: they choose when to stop, not where
// to look.
std::vector<std::string> nsswitchSources(std::string_view text, std::string_view database);

// The sources that give a login groups their group listing may not show, by an nsswitch.conf text: those
// that getgrouplist asks (the `initgroups` lines, or the `group` lines where they name none), but for the
// files (read whole on their own), and compat and systemd's records where `group` lists them too (compat's
// listing follows its "+" lines as its logins do; systemd's names every membership its login gives, a
// group of the files included). A walk asks these user by user.
std::vector<std::string> membershipOnlySources(std::string_view nsswitchText);

}  // namespace tavik_helper
