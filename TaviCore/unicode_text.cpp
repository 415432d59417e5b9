/*
 * Each text function handles pure ASCII itself and calls ICU only for the rest, converting UTF-8
 * to UTF-16 and, where text is returned, back again.
 */
#include "TaviCore/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace tavi::unicode {

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t graphemeCount(std::string_view s) {
    if (isASCII(s)) {
        // CR LF is the only ASCII sequence that forms one cluster.
        std::size_t n = s.size();
        // "a\r\nb" has four bytes and counts as three.
        for (std::size_t i = 1; i < s.size(); ++i)
            if (s[i - 1] == '\r' && s[i] == '\n') --n;
        return n;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it{icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)};
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Without a segmenter the code points are counted. A cluster holds at least one, so the
    // fallback may overcount but never undercount.
    if (U_FAILURE(status) || !it) return text.countChar32();
    it->setText(text);
    std::size_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string fullLowercase(std::string_view s) {
    if (isASCII(s)) {
        std::string out{s};
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the machine's language; Turkish rules would
    // turn "I" into a dotless "ı".
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string canonicalForm(std::string_view s) {
    if (isASCII(s)) return std::string{s};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // On an ICU failure the input is returned unchanged, so comparisons fall back to plain bytes.
    if (U_FAILURE(status)) return std::string{s};
    const icu::UnicodeString normalized = nfc->normalize(text, status);
    if (U_FAILURE(status)) return std::string{s};
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Differing ASCII strings are never equivalent, but a mixed pair can be: the Kelvin sign
    // U+212A normalises to "K".
    if (isASCII(a) && isASCII(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

}  // namespace tavi::unicode
