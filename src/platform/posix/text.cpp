#include "platform/posix/win32_text.h"

#include <climits>
#include <cstddef>
#include <type_traits>

#include "platform/utf8.h"

// The conversions are the project's own (the encoding in platform/utf8.cpp) rather than
// delegated to iconv or std::codecvt: both accept ill-formed text in this environment
// (glibc's iconv decodes and encodes values above U+10FFFF as five- and six-byte sequences,
// libstdc++'s codecvt<char32_t, char> passes surrogates through), so either would need a
// validating pass of the same size around it.

static_assert(sizeof(wchar_t) == 4, "the POSIX layer holds UTF-32 in wchar_t");

namespace {

using pelto::platform::kReplacementCharacter;

// Counts the units a conversion produces and, when given a buffer, stores them, stopping at
// the first unit that does not fit.
template <typename Unit>
class Output {
 public:
  Output(Unit* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  bool Put(Unit unit) {
    if (buffer_ != nullptr) {
      if (count_ == capacity_) return false;
      buffer_[count_] = unit;
    }
    ++count_;
    return true;
  }

  // Stores a run of ASCII bytes, which stand for themselves in every unit type here.
  bool PutAscii(const unsigned char* run, size_t n) {
    if (buffer_ != nullptr) {
      if (capacity_ - count_ < n) return false;
      Unit* to = buffer_ + count_;
      for (size_t i = 0; i < n; ++i) to[i] = static_cast<Unit>(run[i]);
    }
    count_ += n;
    return true;
  }

  size_t count() const { return count_; }

 private:
  Unit* buffer_;
  size_t capacity_;
  size_t count_ = 0;
};

// Decodes the sequence at the start of `s` (`n` bytes, n >= 1) by the well-formed byte
// sequences of UTF-8. Returns the bytes it covers: the whole sequence when well-formed (and
// `*code_point` is set), else the maximal ill-formed subpart, at least one byte.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* code_point, bool* well_formed) {
  const unsigned lead = s[0];
  *well_formed = false;
  if (lead < 0x80) {
    *code_point = lead;
    *well_formed = true;
    return 1;
  }
  size_t trail;
  char32_t value;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  for (size_t i = 1; i <= trail; ++i) {
    if (i == n) return i;
    const unsigned byte = s[i];
    if (byte < low || byte > high) return i;
    value = (value << 6) | (byte & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  *code_point = value;
  *well_formed = true;
  return trail + 1;
}

bool PutUtf8(Output<char>& out, char32_t c) {
  char bytes[pelto::platform::kMaxUtf8Bytes];
  const size_t n = pelto::platform::EncodeUtf8(c, bytes);
  for (size_t i = 0; i < n; ++i) {
    if (!out.Put(bytes[i])) return false;
  }
  return true;
}

bool IsUtf8CodePage(UINT code_page) { return code_page == CP_ACP || code_page == CP_UTF8; }

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Checks what both directions share and turns an input count of -1 into the length with its
// terminator. Returns 0 when the call may go on, else the error code.
template <typename In, typename Out>
DWORD CheckArguments(UINT code_page, const In* in, int in_count, const Out* out, int out_count,
                     size_t* length) {
  if (!IsUtf8CodePage(code_page)) return ERROR_INVALID_PARAMETER;
  if (in == nullptr || in_count == 0 || in_count < -1 || out_count < 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (out_count > 0 && out == nullptr) return ERROR_INVALID_PARAMETER;
  if (out_count > 0 && static_cast<const void*>(in) == static_cast<const void*>(out)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (in_count == -1) {
    size_t n = 0;
    while (in[n] != In{}) ++n;
    *length = n + 1;
  } else {
    *length = static_cast<size_t>(in_count);
  }
  return 0;
}

int Finish(size_t count) {
  if (count > static_cast<size_t>(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  return static_cast<int>(count);
}

}  // namespace

UINT GetACP() { return CP_UTF8; }

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int multi_byte_count,
                        LPWSTR wide, int wide_count) {
  size_t length = 0;
  if (DWORD error =
          CheckArguments(code_page, multi_byte, multi_byte_count, wide, wide_count, &length)) {
    return Fail(error);
  }
  if ((flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;

  const auto* in = reinterpret_cast<const unsigned char*>(multi_byte);
  Output<wchar_t> out(wide_count > 0 ? wide : nullptr, static_cast<size_t>(wide_count));
  size_t i = 0;
  while (i < length) {
    // Log lines are mostly ASCII: take runs of it without decoding byte by byte.
    size_t end = i;
    while (end < length && in[end] < 0x80) ++end;
    if (end != i) {
      if (!out.PutAscii(in + i, end - i)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      i = end;
      continue;
    }
    char32_t c = 0;
    bool well_formed = false;
    i += DecodeUtf8(in + i, length - i, &c, &well_formed);
    if (!well_formed) {
      if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      c = kReplacementCharacter;
    }
    if (!out.Put(static_cast<wchar_t>(c))) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return Finish(out.count());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_count,
                        LPSTR multi_byte, int multi_byte_count, LPCSTR default_char,
                        BOOL* used_default_char) {
  size_t length = 0;
  if (DWORD error =
          CheckArguments(code_page, wide, wide_count, multi_byte, multi_byte_count, &length)) {
    return Fail(error);
  }
  if ((flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  if (default_char != nullptr || used_default_char != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;

  Output<char> out(multi_byte_count > 0 ? multi_byte : nullptr,
                   static_cast<size_t>(multi_byte_count));
  for (size_t i = 0; i < length; ++i) {
    // wchar_t is signed here; going through the unsigned type makes negative values huge,
    // so the range test below rejects them too.
    const char32_t c =
        static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
    // The encoder writes U+FFFD for such a value; the strict form refuses it instead.
    if (strict && !pelto::platform::IsUnicodeScalarValue(c)) {
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    if (!PutUtf8(out, c)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (out.count() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  }
  return Finish(out.count());
}
