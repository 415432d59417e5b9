/*
 * Converts directions to and from their catalog words and display titles.
 */
#include "TaviCore/catalog.h"

namespace tavi::direction {

std::optional<Direction> fromRawValue(std::string_view raw) {
    if (raw == "international") return Direction::international;
    if (raw == "russia") return Direction::russia;
    return std::nullopt;
}

std::string_view rawValue(Direction d) {
    // The second word covers every other value, so a new enumerator needs its own branch here and
    // in title().
    return d == Direction::international ? "international" : "russia";
}

std::string_view title(Direction d) {
    return d == Direction::international ? "Зарубежные сервисы" : "Российские сервисы";
}

}  // namespace tavi::direction
