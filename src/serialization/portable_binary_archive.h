// Portable binary archives: integers as a signed size byte followed by only as many magnitude
// bytes as the value needs, strings as their length followed by their bytes, and a 27-byte
// header in front of every archive. The form depends neither on the width of the caller's type
// nor on the byte order of the machine, so both ends of a pipe read what the other wrote.
#pragma once

// The primitive layers below are templates over our own archive classes, so their members are
// instantiated here and never live in the Boost.Serialization library. Where that library is
// linked as a DLL, its headers would mark them as imported; keep them plain declarations.
#include <boost/archive/detail/decl.hpp>
#undef BOOST_ARCHIVE_OR_WARCHIVE_DECL
#define BOOST_ARCHIVE_OR_WARCHIVE_DECL

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/basic_binary_oprimitive.hpp>
#include <boost/archive/detail/common_iarchive.hpp>
#include <boost/archive/detail/common_oarchive.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/string.hpp>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>

// The library version that every header carries. It is the wire's value, not the installed
// Boost's: older Boost releases report a smaller number and would otherwise change the bytes.
constexpr unsigned kPortableArchiveLibraryVersion = 20;

// Raised when a stored integer needs more magnitude bytes than its target holds.
class PortableBinaryDeserializeException : public boost::archive::archive_exception {
 public:
  PortableBinaryDeserializeException()
      : boost::archive::archive_exception(boost::archive::archive_exception::other_exception),
        exception_code_(0) {}
  ~PortableBinaryDeserializeException() noexcept override;
  const char* what() const noexcept override;
  int32_t exception_code() const { return exception_code_; }

 private:
  int32_t exception_code_;  // 0: an integer too wide for its target; the one reason there is
};

namespace pelto_archive_detail {

// Byte-sized integer types go to the stream as raw bytes, as in every binary archive of the
// library; all other integer types take the portable form.
template <class T>
constexpr bool kIsPortableInteger =
    std::is_integral<T>::value && !std::is_same<T, bool>::value && !std::is_same<T, char>::value &&
    !std::is_same<T, signed char>::value && !std::is_same<T, unsigned char>::value;

}  // namespace pelto_archive_detail

class PortableBinarySerialize
    : public boost::archive::basic_binary_oprimitive<PortableBinarySerialize, char,
                                                     std::char_traits<char>>,
      public boost::archive::detail::common_oarchive<PortableBinarySerialize> {
  using primitive_base_t =
      boost::archive::basic_binary_oprimitive<PortableBinarySerialize, char, std::char_traits<char>>;
  using archive_base_t = boost::archive::detail::common_oarchive<PortableBinarySerialize>;
  friend primitive_base_t;
  friend archive_base_t;
  friend class boost::archive::detail::interface_oarchive<PortableBinarySerialize>;
  friend class boost::archive::save_access;

 public:
  // Writes the header at once; whatever that raises leaves the constructor.
  explicit PortableBinarySerialize(std::ostream& os);
  ~PortableBinarySerialize() override;

  // One portable integer; the width of the caller's type plays no part.
  void save_impl(intmax_t value);

 protected:
  uint32_t flags_;

  void init();

  template <class T, std::enable_if_t<pelto_archive_detail::kIsPortableInteger<T>, int> = 0>
  void save(const T& t) {
    // Unsigned values from 2^63 up arrive negative, with the same 64 bits.
    save_impl(static_cast<intmax_t>(t));
  }
  void save(const bool t) { save_impl(t ? 1 : 0); }
  void save(const char t) { save_binary(&t, 1); }
  void save(const signed char t) { save_binary(&t, 1); }
  void save(const unsigned char t) { save_binary(&t, 1); }
  void save(const std::string& s);

  // Items of the class layer; the payload codec never stores any of them.
  void save(const boost::archive::tracking_type& t);
  void save(const boost::archive::class_name_type& t);
  void save(const boost::archive::class_id_type& t);
  void save(const boost::archive::class_id_reference_type& t);
  void save(const boost::archive::class_id_optional_type&) {}
  void save(const boost::archive::object_id_type& t);
  void save(const boost::archive::object_reference_type& t);
  void save(const boost::archive::version_type& t);
};

class PortableBinaryDeserialize
    : public boost::archive::basic_binary_iprimitive<PortableBinaryDeserialize, char,
                                                     std::char_traits<char>>,
      public boost::archive::detail::common_iarchive<PortableBinaryDeserialize> {
  using primitive_base_t =
      boost::archive::basic_binary_iprimitive<PortableBinaryDeserialize, char, std::char_traits<char>>;
  using archive_base_t = boost::archive::detail::common_iarchive<PortableBinaryDeserialize>;
  friend primitive_base_t;
  friend archive_base_t;
  friend class boost::archive::detail::interface_iarchive<PortableBinaryDeserialize>;
  friend class boost::archive::load_access;

 public:
  static constexpr uint32_t kEndianBig = 0x4000;     // magnitudes most significant byte first
  static constexpr uint32_t kEndianLittle = 0x8000;  // least significant first, as with neither

  // Reads and checks the header at once; whatever that raises leaves the constructor.
  explicit PortableBinaryDeserialize(std::istream& is);
  ~PortableBinaryDeserialize() override;

  // One portable integer whose magnitude may have at most max_size bytes.
  void load_impl(intmax_t& value, char max_size);

 protected:
  uint32_t flags_;

  void init();

  template <class T, std::enable_if_t<pelto_archive_detail::kIsPortableInteger<T>, int> = 0>
  void load(T& t) {
    intmax_t value;
    load_impl(value, static_cast<char>(sizeof(T)));
    // The target keeps the low-order bits.
    t = static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<uintmax_t>(value)));
  }
  void load(bool& t);
  void load(char& t) { load_binary(&t, 1); }
  void load(signed char& t) { load_binary(&t, 1); }
  void load(unsigned char& t) { load_binary(&t, 1); }
  void load(std::string& s);

  void load(boost::archive::tracking_type& t);
  void load(boost::archive::class_name_type& t);
  void load(boost::archive::class_id_type& t);
  void load(boost::archive::class_id_optional_type&) {}
  void load(boost::archive::object_id_type& t);
  void load(boost::archive::version_type& t);
};

BOOST_SERIALIZATION_REGISTER_ARCHIVE(PortableBinarySerialize)
BOOST_SERIALIZATION_REGISTER_ARCHIVE(PortableBinaryDeserialize)
