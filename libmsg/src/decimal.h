// Numbers in the library's texts.  Not std::to_string: its digit table is
// a unique global of the standard library's, which would join the symbols
// libmsg.so exports.
#ifndef LIBMSG_DECIMAL_H
#define LIBMSG_DECIMAL_H

#include <cstdio>
#include <string>

namespace libmsg {

inline std::string decimal(long long n) {
	char digits[24];
	snprintf(digits, sizeof digits, "%lld", n);
	return digits;
}

} // namespace libmsg

#endif
