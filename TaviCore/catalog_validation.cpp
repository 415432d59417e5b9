// The one gate every catalog passes except the built-in one. The rules run in
// a fixed order and the first broken one rejects the whole catalog with the
// same error; nothing is ever repaired.

#include <string>
#include <unordered_set>

#include "TaviCore/catalog.h"
#include "TaviCore/domain_syntax.h"
#include "TaviCore/unicode_text.h"

namespace tavi {

namespace {

constexpr std::size_t kMaxServices = 100;
constexpr std::size_t kMaxExcludedDomains = 256;
constexpr std::size_t kMaxServiceDomains = 256;
constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMaxDomainBytes = 253;

bool hasCanonicalDuplicate(const std::vector<Service>& services) {
    std::unordered_set<std::string> seen;
    seen.reserve(services.size());
    for (const auto& s : services)
        if (!seen.insert(unicode::canonicalForm(s.id)).second) return true;
    return false;
}

bool keepsEveryExcludedDomain(const std::vector<std::string>& builtIn, const std::vector<std::string>& decoded) {
    std::unordered_set<std::string> present;
    present.reserve(decoded.size());
    for (const auto& d : decoded) present.insert(unicode::canonicalForm(d));
    for (const auto& d : builtIn)
        if (!present.contains(unicode::canonicalForm(d))) return false;
    return true;
}

// A text has no more grapheme clusters than bytes, so a short one is decided
// without the segmenter (which costs the service a megabyte of ICU's pages).
bool atMostGraphemes(std::string_view s, std::size_t limit) {
    return s.size() <= limit || unicode::graphemeCount(s) <= limit;
}

bool serviceShapeIsValid(const Service& s) {
    if (s.id.empty() || !atMostGraphemes(s.id, kMaxIdLength)) return false;
    if (s.name.empty() || !atMostGraphemes(s.name, kMaxNameLength)) return false;
    return !s.domains.empty();
}

bool domainSyntaxIsValid(const std::string& domain) {
    if (unicode::isASCII(domain)) {
        for (const char c : domain)
            if (c >= 'A' && c <= 'Z') return false;
    } else if (!unicode::canonicallyEqual(domain, unicode::fullLowercase(domain))) {
        return false;
    }
    if (domain.find('.') == std::string::npos) return false;
    if (domain.size() > kMaxDomainBytes) return false;
    return hasValidLabels(domain);
}

// True when `name` or any parent of it on a label boundary is in `set`.
bool atOrBelowAny(std::string_view name, const std::unordered_set<std::string_view>& set) {
    while (true) {
        if (set.contains(name)) return true;
        const auto dot = name.find('.');
        if (dot == std::string_view::npos) return false;
        name.remove_prefix(dot + 1);
    }
}

// Rule: no service domain equals an excluded domain or lies at either side of
// one on a label boundary. Domains here already passed the syntax rule, so
// they are ASCII and compared byte by byte; walking each name's parents
// against a set gives the same answer as comparing every pair.
bool servicesAvoidExclusions(const Catalog& c) {
    std::unordered_set<std::string_view> excluded(c.excludedDomains.begin(), c.excludedDomains.end());
    std::unordered_set<std::string_view> serviceDomains;
    for (const auto& s : c.services)
        for (const auto& d : s.domains) {
            if (atOrBelowAny(d, excluded)) return false;
            serviceDomains.insert(d);
        }
    for (const auto& e : c.excludedDomains)
        if (atOrBelowAny(e, serviceDomains)) return false;
    return true;
}

}  // namespace

Result<Catalog> Catalog::validated(std::span<const std::uint8_t> data, std::int64_t minimumVersion) {
    const auto rejected = [] { return std::unexpected(coderReadCorruptError()); };

    if (data.size() > Catalog::kMaxValidatedBytes) return rejected();

    auto decoded = decodeCatalog(data);
    if (!decoded) return std::unexpected(decoded.error());
    const Catalog& c = *decoded;

    auto builtIn = bundled();
    if (!builtIn) return std::unexpected(builtIn.error());

    if (c.version < minimumVersion) return rejected();
    if (!c.servers.empty()) return rejected();
    if (c.services.empty() || c.services.size() > kMaxServices) return rejected();
    if (hasCanonicalDuplicate(c.services)) return rejected();
    if (!keepsEveryExcludedDomain(builtIn->excludedDomains, c.excludedDomains)) return rejected();
    if (c.excludedDomains.size() > kMaxExcludedDomains) return rejected();

    std::size_t domainCount = 0;
    for (const auto& s : c.services) domainCount += s.domains.size();
    if (domainCount > kMaxServiceDomains) return rejected();

    for (const auto& s : c.services)
        if (!serviceShapeIsValid(s)) return rejected();

    for (const auto& s : c.services)
        for (const auto& d : s.domains)
            if (!domainSyntaxIsValid(d)) return rejected();
    for (const auto& e : c.excludedDomains)
        if (!domainSyntaxIsValid(e)) return rejected();

    if (!servicesAvoidExclusions(c)) return rejected();

    return decoded;
}

Result<Catalog> Catalog::validated(std::string_view data, std::int64_t minimumVersion) {
    return validated(std::span{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, minimumVersion);
}

}  // namespace tavi
