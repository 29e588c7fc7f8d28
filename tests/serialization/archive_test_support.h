// Helpers shared by the tests of the archives and of the payload codec.
#pragma once

#include "serialization/portable_binary_archive.h"

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

// Bytes from hexadecimal pairs separated by blanks: "01 05".
inline std::string Hex(const std::string& text) {
  std::string bytes;
  std::istringstream in(text);
  std::string token;
  while (in >> token) bytes.push_back(static_cast<char>(std::stoul(token, nullptr, 16)));
  return bytes;
}

inline std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

// The 27 bytes that open every archive.
inline const std::string kArchiveHeader =
    Hex("01 16 73 65 72 69 61 6C 69 7A 61 74 69 6F 6E 3A 3A 61 72 63 68 69 76 65 01 14 00");

// Names what a read or write ended in, so that tables of cases can state the expected error
// as one word.
template <class F>
std::string ArchiveOutcome(F&& f) {
  try {
    f();
    return "ok";
  } catch (const PortableBinaryDeserializeException&) {
    return "integer";
  } catch (const boost::archive::archive_exception& e) {
    switch (e.code) {
      case boost::archive::archive_exception::input_stream_error: return "input_stream_error";
      case boost::archive::archive_exception::output_stream_error: return "output_stream_error";
      case boost::archive::archive_exception::invalid_signature: return "invalid_signature";
      case boost::archive::archive_exception::unsupported_version: return "unsupported_version";
      case boost::archive::archive_exception::invalid_class_name: return "invalid_class_name";
      default: return "archive_exception " + std::to_string(static_cast<int>(e.code));
    }
  } catch (const std::length_error&) {
    return "length_error";
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  }
}
