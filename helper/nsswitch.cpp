#include "helper/nsswitch.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace tavik_helper {

namespace {

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool has(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::vector<std::string> nsswitchSources(std::string_view text, std::string_view database) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        const auto colon = line.find(':');
        if (line.empty() || line.front() == '#' || colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && isSpace(key.back())) key.remove_suffix(1);
        if (key.size() != database.size() || ::strncasecmp(key.data(), database.data(), key.size()) != 0)
            continue;

        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty()) {
            if (isSpace(rest.front())) {
                rest.remove_prefix(1);
            } else if (rest.front() == '[') {
                const auto close = rest.find(']');
                rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
            } else {
                std::size_t n = 0;
                while (n < rest.size() && !isSpace(rest[n]) && rest[n] != '[') ++n;
                if (const std::string word(rest.substr(0, n)); !has(out, word)) out.push_back(word);
                rest.remove_prefix(n);
            }
        }
    }
    return out;
}

std::vector<std::string> membershipOnlySources(std::string_view nsswitchText) {
    const std::vector<std::string> listing = nsswitchSources(nsswitchText, "group");
    std::vector<std::string> login = nsswitchSources(nsswitchText, "initgroups");
    if (login.empty()) login = listing;

    std::vector<std::string> out;
    for (const std::string& source : login) {
        // The files are read whole on their own. Where the group line lists them, compat's listing follows
        // its "+" lines as its logins do, and systemd's names every membership its logins give: asked user
        // by user, they would cost users times groups (compat reads /etc/group for every login).
        if (source == "files") continue;
        if ((source == "compat" || source == "systemd") && has(listing, source)) continue;
        out.push_back(source);
    }
    return out;
}

}  // namespace tavik_helper
