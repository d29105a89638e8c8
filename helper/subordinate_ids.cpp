#include "helper/subordinate_ids.hpp"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tavik_helper {

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The number a field holds read with `base`, when the whole field is one.
std::optional<unsigned long> wholeNumber(const std::string& field, int base) {
    if (field.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(field.c_str(), &end, base);
    if (errno != 0 || end == field.c_str() || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

std::vector<SubordinateRange> rangesHolding(std::string_view subgidText, gid_t gid) {
    std::vector<SubordinateRange> out;
    for (std::string_view line : linesOf(subgidText)) {
        std::vector<std::string> fields;
        for (std::size_t at = 0; fields.size() < 3;) {
            const auto colon = line.find(':', at);
            fields.emplace_back(line.substr(at, colon == std::string_view::npos ? colon : colon - at));
            if (colon == std::string_view::npos) break;
            at = colon + 1;
        }
        if (fields.size() < 3 || fields[0].empty()) continue;
        bool holds = false;
        SubordinateRange range{fields[0]};
        for (const int startBase : {0, 10}) {
            for (const int countBase : {0, 10}) {
                const auto start = wholeNumber(fields[1], startBase);
                const auto count = wholeNumber(fields[2], countBase);
                // Unsigned: a range that runs past the largest number holds everything from its start. A
                // count of 0 is taken alike: shadow before 4.20 takes start + count - 1 for its last gid,
                // which wraps round to the largest number (4.13 lets a range 0 with count 0 map any gid);
                // a larger start counts too, since the tools' versions differ in where they wrap.
                if (holds || !start || !count || gid < *start || (*count != 0 && gid - *start >= *count))
                    continue;
                holds = true;
                range.start = *start;
                range.count = *count;
            }
        }
        if (holds) out.push_back(std::move(range));
    }
    return out;
}

std::string subidSource(std::string_view nsswitchText) {
    constexpr std::string_view KEY = "subid:";
    for (std::string_view line : linesOf(nsswitchText)) {
        if (line.empty() || line.front() == '#' || line.size() < KEY.size() ||
            ::strncasecmp(line.data(), KEY.data(), KEY.size()) != 0)
            continue;
        line.remove_prefix(KEY.size());
        const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        std::size_t begin = 0;
        while (begin < line.size() && isSpace(line[begin])) ++begin;
        std::size_t end = begin;
        while (end < line.size() && !isSpace(line[end])) ++end;
        if (end > begin) return std::string(line.substr(begin, end - begin));
    }
    return "files";
}

int readWholeFile(const std::string& path, bool missingIsEmpty, std::string& out) {
    out.clear();
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return errno == ENOENT && missingIsEmpty ? 0 : errno;
    char buffer[4096];
    std::size_t n = 0;
    errno = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    const int err = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);
    return err;
}

}  // namespace tavik_helper
