// Prints where the core's resource bundle was found (or dies trying).
#include <cstdio>

#include "TaviCore/resource_bundle.h"

int main() {
    std::printf("%s\n", tavi::coreResourceBundle().c_str());
    return 0;
}
