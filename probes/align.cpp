// align: answers through its exit status alone whether this machine lets a
// program read 16-bit and 32-bit values at misaligned addresses (status 0)
// or not (status 1), and, if it does, whether misaligned 32-bit reads run
// at more than a third of the speed of aligned ones (else status 1 too).
// It takes no arguments, reads nothing and prints nothing.
#include "align_probe.h"

int main() { return align::probe_machine(); }
