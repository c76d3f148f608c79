// Arithmetic on text positions and ranges.  Positions are unsigned and wrap
// modulo 2^32; clip and pclipr compare as signed numbers, so a position with
// the top bit set counts as negative there.
#include "libmsg.h"

namespace {

// How far every position after r moves when r's text is replaced by len
// characters, as a wrapping unsigned sum.
uint32_t shifted(uint32_t val, Range r, int32_t len) { return val + uint32_t(len) - (r.p1 - r.p0); }

} // namespace

// A position inside r (both ends included) goes to the start of the new text.
uint32_t ladjust(uint32_t val, Range r, int32_t len) {
	if (val > r.p1)
		return shifted(val, r, len);
	if (val > r.p0)
		return r.p0;
	return val;
}

// A position inside r (both ends included) goes to the end of the new text.
uint32_t radjust(uint32_t val, Range r, int32_t len) {
	if (val > r.p1)
		return shifted(val, r, len);
	if (val < r.p0)
		return val;
	return r.p0 + uint32_t(len);
}

// The lower bound first and the upper bound last: with low > high the
// result is high.
int32_t clip(int32_t orig, int32_t low, int32_t high) {
	int32_t v = orig < low ? low : orig;
	return v > high ? high : v;
}

uint32_t pclipr(uint32_t p, Range r) {
	return uint32_t(clip(int32_t(p), int32_t(r.p0), int32_t(r.p1)));
}

Range rclip(Range r, Range c) { return range(pclipr(r.p0, c), pclipr(r.p1, c)); }

// Not put in order: ranges that do not overlap give p0 > p1.
Range intersect(Range a, Range b) {
	return range(a.p0 > b.p0 ? a.p0 : b.p0, a.p1 < b.p1 ? a.p1 : b.p1);
}

Range range(uint32_t p0, uint32_t p1) { return Range{p0, p1}; }
