#include "helper/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tavik_helper {

std::size_t utf8SequenceLength(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t b = *p;
    if (b < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return len;
}

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        // ASCII, most of any script's output, without a call per byte.
        const auto ascii = std::find_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
        bytes.remove_prefix(static_cast<std::size_t>(ascii - bytes.begin()));
        if (bytes.empty()) break;
        const std::size_t len = utf8SequenceLength(bytes);
        if (len == 0) return false;
        bytes.remove_prefix(len);
    }
    return true;
}

std::string decodeUtf8OrEmpty(std::string bytes) {
    if (!isValidUtf8(bytes)) return {};
    return bytes;
}

namespace {

std::size_t graphemeCountOfPiece(icu::BreakIterator* it, std::string_view utf8) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (it == nullptr) {
        // Without ICU's break data the count of code points is the closest honest figure.
        return static_cast<std::size_t>(text.countChar32());
    }
    it->setText(text);
    std::size_t count = 0;
    for (it->first(); it->next() != icu::BreakIterator::DONE;) ++count;
    return count;
}

// ICU indexes with 32-bit integers; huge texts (only script output can be that large) are counted in
// pieces cut at code point starts, which can miscount a cluster that straddles a cut.
constexpr std::size_t PIECE = 64 * 1024 * 1024;

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    std::size_t count = 0;
    while (!utf8.empty()) {
        std::size_t cut = std::min(PIECE, utf8.size());
        while (cut < utf8.size() && (static_cast<std::uint8_t>(utf8[cut]) & 0xC0) == 0x80) --cut;
        count += graphemeCountOfPiece(it.get(), utf8.substr(0, cut));
        utf8.remove_prefix(cut);
    }
    return count;
}

}  // namespace tavik_helper
