/*
 * Turns the text of an nsswitch.conf into ordered source lists without repeats. nsswitchSources
 * reads the lines of one database; sourcesOf adds the defaults and what compat brings in;
 * nameServiceSources calls both for the three lists. All of it works on the text passed in, with
 * no state kept between calls.
 */
#include "helper/nsswitch.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace tavik_helper {

namespace {

bool isSpace(char c) {
    // std::isspace is undefined for negative values other than EOF, which a plain char can hold
    // for bytes above 127.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool has(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The two lists must be different objects: push_back may reallocate `to` while `from` is being
// walked.
void addAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const std::string& source : from) {
        if (!has(to, source)) to.push_back(source);
    }
}

// A database's sources, the files where it has none, and where compat is among them those its "+" lines
// bring in.
std::vector<std::string> sourcesOf(std::string_view text, std::string_view database, std::string_view compat) {
    std::vector<std::string> out = nsswitchSources(text, database);
    if (out.empty()) out = {"files"};
    if (has(out, "compat")) {
        // One step only: a `compat` named on the compat line itself is already in the list and is
        // not followed again.
        std::vector<std::string> brought = nsswitchSources(text, compat);
        addAll(out, brought.empty() ? std::vector<std::string>{"nis"} : brought);
    }
    return out;
}

}  // namespace

std::vector<std::string> nsswitchSources(std::string_view text, std::string_view database) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final newline the whole remainder is the last line, and removing it all ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        const auto colon = line.find(':');
        if (line.empty() || line.front() == '#' || colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && isSpace(key.back())) key.remove_suffix(1);
        // Equal sizes are checked first, so "groups" does not match "group" and strncasecmp stays
        // within two views that need not end in a null.
        if (key.size() != database.size() || ::strncasecmp(key.data(), database.data(), key.size()) != 0)
            continue;

        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty()) {
            if (isSpace(rest.front())) {
                rest.remove_prefix(1);
            } else if (rest.front() == '[') {
                const auto close = rest.find(']');
                // An action without its closing bracket takes the rest of the line with it.
                rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
            } else {
                // The first character is neither space nor '[', so n ends at 1 or more and the
                // loop advances. "sss[SUCCESS=merge]winbind" gives sss, then winbind.
                std::size_t n = 0;
                while (n < rest.size() && !isSpace(rest[n]) && rest[n] != '[') ++n;
                if (const std::string word(rest.substr(0, n)); !has(out, word)) out.push_back(word);
                rest.remove_prefix(n);
            }
        }
    }
    return out;
}

NameServiceSources nameServiceSources(std::string_view nsswitchText) {
    NameServiceSources out;
    out.users = sourcesOf(nsswitchText, "passwd", "passwd_compat");
    const std::vector<std::string> group = sourcesOf(nsswitchText, "group", "group_compat");
    // This asks for the raw words, because sourcesOf would turn an absent or empty line into
    // "files" and hide that the group line applies.
    out.logins = nsswitchSources(nsswitchText, "initgroups").empty()
                     ? group
                     : sourcesOf(nsswitchText, "initgroups", "group_compat");
    out.groups = group;
    // With group "files" and initgroups "files systemd", groups becomes files, systemd: the
    // repeated files is dropped.
    addAll(out.groups, out.logins);
    return out;
}

}  // namespace tavik_helper
