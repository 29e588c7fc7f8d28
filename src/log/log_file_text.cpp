#include "log/log_file_text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "platform/utf8.h"

namespace {

constexpr char kClassicReplacement = '?';
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Holds the bytes of at most two characters: the one a unit completes and, where wchar_t is
// UTF-16, the replacement of a high surrogate left unpaired before it.
struct Bytes {
  char data[2 * pelto::platform::kMaxUtf8Bytes];
  size_t size = 0;
};

void PutCodePoint(char32_t c, LogFileEncoding encoding, Bytes& out) {
  if (encoding == LogFileEncoding::kClassic) {
    out.data[out.size++] = c <= 0xFF ? static_cast<char>(c) : kClassicReplacement;
    return;
  }
  out.size += pelto::platform::EncodeUtf8(c, out.data + out.size);
}

// Encodes one wide unit. `pending` is a high surrogate that waits for its partner (UTF-16
// only; 0 when none), carried from call to call like a conversion state.
void PutUnit(wchar_t unit, char32_t& pending, LogFileEncoding encoding, Bytes& out) {
  // wchar_t is signed on some targets; the unsigned value keeps negative ones out of range.
  const char32_t u = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(unit));
  if constexpr (kUtf16) {
    if (pending != 0) {
      if (IsLowSurrogate(u)) {
        PutCodePoint(0x10000 + ((pending - 0xD800) << 10) + (u - 0xDC00), encoding, out);
        pending = 0;
        return;
      }
      PutCodePoint(pending, encoding, out);  // unpaired: the replacement
      pending = 0;
    }
    if (IsHighSurrogate(u)) {
      pending = u;
      return;
    }
  }
  PutCodePoint(u, encoding, out);
}

// The conversion of the wide log4cplus's file stream. The pending surrogate lives in the
// stream's conversion state, so a pair that the stream's buffer splits still comes out whole.
class LogFileCodecvt : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  explicit LogFileCodecvt(LogFileEncoding encoding) : encoding_(encoding) {}

 protected:
  result do_out(state_type& state, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override {
    char32_t pending = LoadPending(state);
    result status = ok;
    for (; from != from_end; ++from) {
      Bytes bytes;
      char32_t next_pending = pending;
      PutUnit(*from, next_pending, encoding_, bytes);
      if (static_cast<size_t>(to_end - to) < bytes.size) {
        status = partial;
        break;
      }
      std::memcpy(to, bytes.data, bytes.size);
      to += bytes.size;
      pending = next_pending;
    }
    StorePending(state, pending);
    from_next = from;
    to_next = to;
    return status;
  }

  result do_unshift(state_type& state, extern_type* to, extern_type* to_end,
                    extern_type*& to_next) const override {
    to_next = to;
    const char32_t pending = LoadPending(state);
    if (pending == 0) return noconv;
    Bytes bytes;
    PutCodePoint(pending, encoding_, bytes);
    if (static_cast<size_t>(to_end - to) < bytes.size) return partial;
    std::memcpy(to, bytes.data, bytes.size);
    to_next = to + bytes.size;
    StorePending(state, 0);
    return ok;
  }

  result do_in(state_type&, const extern_type* from, const extern_type*,
               const extern_type*& from_next, intern_type* to, intern_type*,
               intern_type*& to_next) const override {
    from_next = from;
    to_next = to;
    return error;
  }

  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(state_type&, const extern_type*, const extern_type*, size_t) const override {
    return 0;
  }
  // A unit may finish a character and, before it, replace an unpaired high surrogate.
  int do_max_length() const noexcept override {
    if (encoding_ == LogFileEncoding::kClassic) return kUtf16 ? 2 : 1;
    return kUtf16 ? 6 : 4;
  }

 private:
  static char32_t LoadPending(const state_type& state) {
    uint16_t pending = 0;
    std::memcpy(&pending, &state, sizeof pending);
    return pending;
  }
  static void StorePending(state_type& state, char32_t pending) {
    const uint16_t value = static_cast<uint16_t>(pending);
    std::memcpy(&state, &value, sizeof value);
  }

  LogFileEncoding encoding_;
};

static_assert(sizeof(std::mbstate_t) >= sizeof(uint16_t), "the state holds a surrogate");

}  // namespace

LogFileEncoding LogFileEncodingForKind(int32_t version_kind) {
  return version_kind == 8 ? LogFileEncoding::kClassic : LogFileEncoding::kUtf8;
}

namespace {

// Runs the conversion over a whole text into `sink` (sink.append(const char*, size_t)); a
// surrogate still waiting at the end is replaced, as the stream's unshift does.
template <typename Sink>
void EncodeInto(const wchar_t* text, size_t size, LogFileEncoding encoding, Sink& sink) {
  char32_t pending = 0;
  for (size_t i = 0; i < size;) {
    // Log lines are mostly ASCII, which is the same byte in both forms: runs of it go
    // without the per-character steps.
    if (pending == 0) {
      char run[64];
      size_t n = 0;
      while (i < size && n < sizeof run &&
             static_cast<std::make_unsigned_t<wchar_t>>(text[i]) < 0x80) {
        run[n++] = static_cast<char>(text[i++]);
      }
      if (n != 0) {
        sink.append(run, n);
        continue;
      }
    }
    Bytes bytes;
    PutUnit(text[i++], pending, encoding, bytes);
    sink.append(bytes.data, bytes.size);
  }
  if (pending != 0) {
    Bytes bytes;
    PutCodePoint(pending, encoding, bytes);
    sink.append(bytes.data, bytes.size);
  }
}

struct StreamSink {
  std::ostream& out;
  void append(const char* bytes, size_t n) { out.write(bytes, static_cast<std::streamsize>(n)); }
};

}  // namespace

std::string EncodeLogText(const std::wstring& text, LogFileEncoding encoding) {
  std::string out;
  out.reserve(text.size());
  EncodeInto(text.data(), text.size(), encoding, out);
  return out;
}

void WriteLogText(std::ostream& out, const wchar_t* text, size_t length,
                  LogFileEncoding encoding) {
  StreamSink sink{out};
  EncodeInto(text, length, encoding, sink);
}

std::locale LogFileLocale(LogFileEncoding encoding) {
  return std::locale(std::locale::classic(), new LogFileCodecvt(encoding));
}
