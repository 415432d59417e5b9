/*
 * Builds a catalog that passes validation, which tests then change in one respect, along with the
 * small pieces needed for that.
 */
#include "catalog_builder.h"

namespace tavi::test {

Catalog validBase() {
    Catalog c;
    c.version = 5;
    c.status = "ok";
    c.services = {service("one", {"one.example"}), service("two", {"two.example", "cdn.two.example"})};
    // Validation refuses a catalog that lacks a built-in exclusion, so they are copied from the
    // bundled catalog, not listed here.
    c.excludedDomains = Catalog::bundled().value().excludedDomains;
    return c;
}

Service service(std::string id, std::vector<std::string> domains, Direction d, std::string name) {
    return Service{std::move(id), std::move(name), d, std::move(domains)};
}

std::string json(const Catalog& c) { return encodeCatalog(c); }

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

}  // namespace tavi::test
