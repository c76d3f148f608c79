// Clients are known by a number that is never reused while the editor runs,
// so a window's watcher table cannot mistake a new client for a gone one.
#pragma once

#include <cstdint>

namespace headless {

using ClientId = uint64_t;

} // namespace headless
