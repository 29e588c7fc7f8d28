// The UTF-8 form of one code point: the POSIX layer's WideCharToMultiByte and the child log's
// file text both encode through it, so the two cannot come to disagree on a byte.
#pragma once

#include <cstddef>

namespace pelto::platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// The longest UTF-8 form of one code point.
constexpr size_t kMaxUtf8Bytes = 4;

// Surrogates and values beyond U+10FFFF have no UTF-8 form.
constexpr bool IsUnicodeScalarValue(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Stores the UTF-8 form of `c` at `out` (room for kMaxUtf8Bytes) and returns its length. A
// value that is no Unicode scalar value is stored as U+FFFD.
size_t EncodeUtf8(char32_t c, char* out);

}  // namespace pelto::platform
