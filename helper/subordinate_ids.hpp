#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavik_helper {

// One line of /etc/subgid: `owner` (a name or a uid) may map `count` gids from `start` into a user
// namespace of theirs with newgidmap, and so act with any of them as its effective gid.
struct SubordinateRange {
    std::string owner;
    unsigned long start = 0;
    unsigned long count = 0;
};

// The ranges of an /etc/subgid text that hold `gid`. A number is read both as newgidmap's own reader
// does (strtoul with base 0: 0x for hexadecimal, a leading 0 for octal) and as a plain decimal, since
// versions of the tools differ: a range that holds the gid by either reading counts. A count of 0 holds
// every gid from its start. Lines the tools pass over (fewer than three fields, an empty field, a number
// neither reading takes) hold nothing.
std::vector<SubordinateRange> rangesHolding(std::string_view subgidText, gid_t gid);

// The source that the subordinate-id tools read ranges from, by an nsswitch.conf text: the first word of
// its first `subid:` line (in any case, a line beginning with '#' being a comment), "files" when it has
// none. Any other source is a library of its own (libsubid_NAME.so) that the helper does not read.
std::string subidSource(std::string_view nsswitchText);

// The whole of a file as text; 0, or the errno of the failure (a missing file is an empty one where
// `missingIsEmpty`).
int readWholeFile(const std::string& path, bool missingIsEmpty, std::string& out);

}  // namespace tavik_helper
