// Conversion between UTF-8 bytes and the editor's text positions.
//
// A position holds one character of the Basic Multilingual Plane (a char16_t
// that is never a surrogate), so it takes at most UTFmax = 3 bytes of UTF-8.
// Anything that cannot be held that way becomes U+FFFD: a character above
// U+FFFF, a byte that does not begin or continue a valid sequence (overlong
// forms and encoded surrogates included), and NUL, which no message can
// carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libmsg.h"

namespace headless {

constexpr char16_t REPLACEMENT = u'\uFFFD';

// Appends the characters of the UTF-8 bytes to out.
void utf8_decode(std::string_view bytes, std::u16string &out);

// Writes the characters of the bytes to out, which has room for as many
// characters as utf8_count gives; returns that number.  exact tells
// whether every character was stored as it came, so that the bytes are
// themselves the UTF-8 form of what was written.  Sixteen ASCII bytes at
// a time where the machine has vectors (SSE2 on x86-64).
size_t utf8_decode_to(std::string_view bytes, char16_t *out, bool &exact);
size_t utf8_decode_to(std::string_view bytes, char16_t *out);

// How many of the bytes, the start of a longer run still arriving, can be
// decoded now: all but a last sequence that more bytes could still
// complete.  Decoding a run in pieces cut there gives what decoding it
// whole gives, as no well-formed sequence goes past a byte that begins one.
size_t utf8_complete_prefix(std::string_view bytes);

// Number of characters utf8_decode would append, without making them;
// sixteen ASCII bytes at a time where the machine has vectors.
size_t utf8_count(std::string_view bytes);

// Appends the UTF-8 form of n characters to out.
void utf8_encode(const char16_t *chars, size_t n, std::string &out);

// Writes the UTF-8 form of n characters to out and returns the number of
// bytes written.  out must have room for UTFMAX * n + 1 bytes, all of
// which it may write: the fast path stores whole words, up to three bytes
// past a character's end.  Many
// characters at a time where the machine has vectors (SSE2 on x86-64).
constexpr size_t UTFMAX = UTFmax; // the wire's limit, as a size
size_t utf8_encode_to(const char16_t *chars, size_t n, char *out);

// Bytes the UTF-8 form of n characters takes, counted many characters at
// a time where the machine has vectors.
size_t utf8_length(const char16_t *chars, size_t n);
size_t utf8_length_plain(const char16_t *chars, size_t n);

// The same one character at a time: the reference the fast path is
// tested against, and the path on other machines.
size_t utf8_encode_plain(const char16_t *chars, size_t n, char *out);

} // namespace headless
