#pragma once
// Catalog fixtures for the core tests: the built-in catalog as a valid base,
// and helpers that shape it to one rule's boundary.

#include <string>

#include "TaviCore/catalog.h"

namespace tavi::test {

// A valid catalog that keeps the built-in excluded domains.
Catalog validBase();
// Service with one domain per given name.
Service service(std::string id, std::vector<std::string> domains, Direction d = Direction::international,
                std::string name = "Service");
std::string json(const Catalog& c);
// `n` letters 'a', or a name made of `count` copies of `unit`.
std::string repeat(std::string_view unit, std::size_t count);

}  // namespace tavi::test
