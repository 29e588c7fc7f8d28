// Reads one archive of arbitrary bytes as each kind of field a payload carries: a 64-bit
// unsigned integer, a 32-bit signed integer and a string. The first byte picks the kind, the
// rest is the archive. The only failures allowed are the archives' own errors; a string that
// was read must not be longer than the bytes it came from.

#include "serialization/portable_binary_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::istringstream input(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    PortableBinaryDeserialize archive(input);
    switch (data[0] % 3) {
      case 0: {
        uint64_t value = 0;
        archive >> value;
        break;
      }
      case 1: {
        int32_t value = 0;
        archive >> value;
        break;
      }
      default: {
        std::string value;
        archive >> value;
        if (value.size() > size) std::abort();
        break;
      }
    }
  } catch (const boost::archive::archive_exception&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
