#include "serialization/portable_binary_archive.h"

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>
#include <boost/serialization/throw_exception.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Strings longer than this are read piece by piece, so that a hostile length costs no more
// memory than the input really holds.
constexpr std::size_t kStringChunk = 64 * 1024;

[[noreturn]] void Raise(boost::archive::archive_exception::exception_code code) {
  boost::serialization::throw_exception(boost::archive::archive_exception(code));
}

}  // namespace

PortableBinaryDeserializeException::~PortableBinaryDeserializeException() noexcept = default;

const char* PortableBinaryDeserializeException::what() const noexcept {
  return "integer cannot be represented";
}

// ---- writer ----

PortableBinarySerialize::PortableBinarySerialize(std::ostream& os)
    : primitive_base_t(*os.rdbuf(), false), archive_base_t(0), flags_(0) {
  init();
}

PortableBinarySerialize::~PortableBinarySerialize() = default;

void PortableBinarySerialize::init() {
  save(std::string(boost::archive::BOOST_ARCHIVE_SIGNATURE()));
  save_impl(kPortableArchiveLibraryVersion);
  save(static_cast<unsigned char>(flags_ >> 8));
}

void PortableBinarySerialize::save_impl(intmax_t value) {
  if (value == 0) {
    const char zero = 0;
    save_binary(&zero, 1);
    return;
  }
  // Unsigned arithmetic: negating the most negative value in signed arithmetic is undefined,
  // and its magnitude 2^63 only fits an unsigned 64-bit number.
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) magnitude = 0 - magnitude;

  unsigned char bytes[8];
  int size = 0;
  for (uint64_t rest = magnitude; rest != 0; rest >>= 8) {
    bytes[size++] = static_cast<unsigned char>(rest & 0xFFu);
  }
  const unsigned char size_byte =
      static_cast<unsigned char>(value < 0 ? 256 - size : size);  // two's complement of -size
  save_binary(&size_byte, 1);
  save_binary(bytes, static_cast<std::size_t>(size));
}

void PortableBinarySerialize::save(const std::string& s) {
  save_impl(static_cast<intmax_t>(s.size()));
  save_binary(s.data(), s.size());
}

void PortableBinarySerialize::save(const boost::archive::tracking_type& t) {
  save_impl(t ? 1 : 0);
}

void PortableBinarySerialize::save(const boost::archive::class_name_type& t) {
  save(std::string(static_cast<const char*>(t)));
}

void PortableBinarySerialize::save(const boost::archive::class_id_type& t) {
  save_impl(static_cast<int_least16_t>(t));
}

void PortableBinarySerialize::save(const boost::archive::class_id_reference_type& t) {
  save_impl(static_cast<int_least16_t>(t));
}

void PortableBinarySerialize::save(const boost::archive::object_id_type& t) {
  save_impl(static_cast<uint_least32_t>(t));
}

void PortableBinarySerialize::save(const boost::archive::object_reference_type& t) {
  save_impl(static_cast<uint_least32_t>(t));
}

void PortableBinarySerialize::save(const boost::archive::version_type& t) {
  save_impl(static_cast<uint_least32_t>(t));
}

// ---- reader ----

PortableBinaryDeserialize::PortableBinaryDeserialize(std::istream& is)
    : primitive_base_t(*is.rdbuf(), false), archive_base_t(0), flags_(0) {
  init();
}

PortableBinaryDeserialize::~PortableBinaryDeserialize() = default;

void PortableBinaryDeserialize::init() {
  std::string signature;
  load(signature);
  if (signature != boost::archive::BOOST_ARCHIVE_SIGNATURE()) {
    Raise(boost::archive::archive_exception::invalid_signature);
  }

  intmax_t version;
  load_impl(version, 2);
  // Every version up to the wire's own is readable; the value changes nothing further.
  if (static_cast<uint16_t>(version) > kPortableArchiveLibraryVersion) {
    Raise(boost::archive::archive_exception::unsupported_version);
  }

  unsigned char flags_byte;
  load(flags_byte);
  flags_ = static_cast<uint32_t>(flags_byte) << 8;
}

void PortableBinaryDeserialize::load_impl(intmax_t& value, char max_size) {
  value = 0;
  signed char size;
  load(size);
  if (size == 0) return;

  const bool negative = size < 0;
  const int count = negative ? -static_cast<int>(size) : static_cast<int>(size);  // 0x80: 128
  // Checked before anything more is read, so that a wide field never runs past its own bytes
  // and never overflows the 8 bytes of the value.
  const int limit = std::min<int>(max_size, static_cast<int>(sizeof(uint64_t)));
  if (count > limit) {
    boost::serialization::throw_exception(PortableBinaryDeserializeException());
  }

  unsigned char bytes[sizeof(uint64_t)];
  load_binary(bytes, static_cast<std::size_t>(count));
  uint64_t magnitude = 0;
  if (flags_ & kEndianBig) {
    for (int i = 0; i < count; ++i) magnitude = (magnitude << 8) | bytes[i];
  } else {
    for (int i = 0; i < count; ++i) magnitude |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  // Two's complement in unsigned arithmetic, so that 2^63 under a negative sign stays the most
  // negative value instead of overflowing.
  if (negative) magnitude = 0 - magnitude;
  value = static_cast<intmax_t>(magnitude);
}

void PortableBinaryDeserialize::load(bool& t) {
  intmax_t value;
  load_impl(value, 1);
  t = value != 0;
}

void PortableBinaryDeserialize::load(std::string& s) {
  intmax_t stored;
  load_impl(stored, 8);
  // A negative stored length becomes a size beyond any string's capacity.
  const std::size_t length = static_cast<std::size_t>(stored);
  if (length > s.max_size()) {
    boost::serialization::throw_exception(
        std::length_error("stored string length beyond what a string can hold"));
  }
  const std::streamsize available = m_sb.in_avail();
  if (length <= kStringChunk ||
      (available > 0 && length <= static_cast<std::size_t>(available))) {
    s.resize(length);
    if (length != 0) load_binary(&s[0], length);
    return;
  }
  // The stored length exceeds what the buffer is known to hold: grow with the bytes that
  // actually arrive, and let a short input end in input_stream_error.
  s.clear();
  std::size_t remaining = length;
  while (remaining != 0) {
    const std::size_t piece = std::min(remaining, kStringChunk);
    const std::size_t at = s.size();
    s.resize(at + piece);
    load_binary(&s[at], piece);
    remaining -= piece;
  }
}

void PortableBinaryDeserialize::load(boost::archive::tracking_type& t) {
  intmax_t value;
  load_impl(value, 1);
  t = value != 0;
}

void PortableBinaryDeserialize::load(boost::archive::class_name_type& t) {
  std::string name;
  load(name);
  if (name.size() > BOOST_SERIALIZATION_MAX_KEY_SIZE - 1) {
    Raise(boost::archive::archive_exception::invalid_class_name);
  }
  std::memcpy(static_cast<char*>(t), name.data(), name.size());
  static_cast<char*>(t)[name.size()] = '\0';
}

void PortableBinaryDeserialize::load(boost::archive::class_id_type& t) {
  intmax_t value;
  load_impl(value, 2);
  t = boost::archive::class_id_type(
      static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(value))));
}

void PortableBinaryDeserialize::load(boost::archive::object_id_type& t) {
  intmax_t value;
  load_impl(value, 4);
  t = boost::archive::object_id_type(static_cast<unsigned>(static_cast<uint32_t>(value)));
}

void PortableBinaryDeserialize::load(boost::archive::version_type& t) {
  intmax_t value;
  load_impl(value, 4);
  t = boost::archive::version_type(static_cast<unsigned>(static_cast<uint32_t>(value)));
}

// Both archives are complete for the library: primitive layer and serializer map.
template class boost::archive::basic_binary_oprimitive<PortableBinarySerialize, char,
                                                       std::char_traits<char>>;
template class boost::archive::basic_binary_iprimitive<PortableBinaryDeserialize, char,
                                                       std::char_traits<char>>;
template class boost::archive::detail::archive_serializer_map<PortableBinarySerialize>;
template class boost::archive::detail::archive_serializer_map<PortableBinaryDeserialize>;
