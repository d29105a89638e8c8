#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik_helper {

// The buffers the C library's reentrant readers fill: the first size tried, and the largest.
inline constexpr std::size_t FIRST_ENTRY_BUFFER = 65536;
inline constexpr std::size_t LARGEST_ENTRY_BUFFER = std::size_t{1} << 24;

// Every entry a C library reader gives, from the start of the listing, which `start` (re)opens. An entry
// that does not fit the buffer is read again with a larger one, from the start: systemd's reader passes
// over such an entry instead of giving it again. 0, or the errno of the failure.
template <typename Raw, typename Entry>
int collectEntries(const std::function<void()>& start,
                   const std::function<int(Raw*, char*, std::size_t, Raw**)>& next,
                   Entry (*convert)(const Raw&), std::vector<Entry>& out) {
    for (std::size_t size = FIRST_ENTRY_BUFFER;; size *= 2) {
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
        if (rc != ERANGE || size >= LARGEST_ENTRY_BUFFER) return rc;
    }
}

// The one entry a C library reader finds under a key (a lookup by name or number), read again with a larger
// buffer when it does not fit. 0 also when nothing has the key; otherwise the errno of the failure.
template <typename Raw, typename Entry>
int findEntry(const std::function<int(Raw*, char*, std::size_t, Raw**)>& find, Entry (*convert)(const Raw&),
              std::optional<Entry>& out) {
    out.reset();
    for (std::size_t size = FIRST_ENTRY_BUFFER;; size *= 2) {
        std::vector<char> buffer(size);
        Raw raw{};
        Raw* found = nullptr;
        const int rc = find(&raw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < LARGEST_ENTRY_BUFFER) continue;
        if (rc == ENOENT || (rc == 0 && found == nullptr)) return 0;
        if (rc != 0) return rc;
        out = convert(*found);
        return 0;
    }
}

// Every entry of an account file, parsed by the C library's own reader for that file (what newgrp and sg
// see through it, malformed lines skipped alike). 0, or the errno of the failure; a missing file is an
// empty one where `missingIsEmpty`.
template <typename Raw, typename Entry>
int readFileEntries(const std::string& path, bool missingIsEmpty,
                    int (*next)(FILE*, Raw*, char*, size_t, Raw**), Entry (*convert)(const Raw&),
                    std::vector<Entry>& out) {
    out.clear();
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return errno == ENOENT && missingIsEmpty ? 0 : errno;
    const int err = collectEntries<Raw, Entry>([&] { std::rewind(file); },
                                               [&](Raw* raw, char* buffer, std::size_t size, Raw** found) {
                                                   return next(file, raw, buffer, size, found);
                                               },
                                               convert, out);
    std::fclose(file);
    return err;
}

}  // namespace tavik_helper
