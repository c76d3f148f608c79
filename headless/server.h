// The poll loop: one thread serving the FIFO and every client at once.
#pragma once

#include "editor.h"

namespace headless {

// Serves until a byte arrives on stop_fd (written by the signal handler).
void serve(Editor &editor, int fifo_fd, int stop_fd);

} // namespace headless
