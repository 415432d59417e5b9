#pragma once
// The few Unicode rules the core needs, through ICU: user-perceived
// character counts, full lowercase mapping and canonical equivalence.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavi::unicode {

bool isASCII(std::string_view utf8);
// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view utf8);
// Full (not simple) lowercase mapping, root locale: "İ" becomes "i̇".
std::string fullLowercase(std::string_view utf8);
// NFC form; two strings are canonically equivalent when their forms are equal.
std::string canonicalForm(std::string_view utf8);
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace tavi::unicode
