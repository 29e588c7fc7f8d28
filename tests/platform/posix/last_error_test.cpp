#include "platform/posix/win32_base.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Codes point the reader at a cause: an errno the table does not know is the system's
// failure and must not read as the caller's ERROR_INVALID_PARAMETER, which only EINVAL means.
TEST(LastErrorFromErrno, UnknownErrnoIsAGeneralFailure) {
  struct Case {
    int err;
    DWORD code;
  };
  const Case cases[] = {
      {EIO, ERROR_GEN_FAILURE},
      {EXDEV, ERROR_GEN_FAILURE},
      {EDQUOT, ERROR_GEN_FAILURE},
      {ETIMEDOUT, ERROR_GEN_FAILURE},
      {-1, ERROR_GEN_FAILURE},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {EPIPE, ERROR_BROKEN_PIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.err);
    SetLastError(0);
    EXPECT_EQ(pelto::platform::SetLastErrorFromErrno(c.err), c.code);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

}  // namespace
