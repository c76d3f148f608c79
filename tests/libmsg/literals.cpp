// The calls of literals.c, compiled as C++, where a string literal does not
// convert to char * at all.
#include "literals.c"
