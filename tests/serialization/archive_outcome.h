// Names what a read or write ended in, so that tables of cases can state the expected error
// as one word.
#pragma once

#include "serialization/portable_binary_archive.h"

#include <new>
#include <stdexcept>
#include <string>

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
