/*
 * Gives the abstract updater one out-of-line destructor for its implementations.
 */
#include "platform/update/updater.h"

namespace tavi::update {

Updater::~Updater() = default;

}  // namespace tavi::update
