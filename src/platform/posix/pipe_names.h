// Where the instances of a named pipe live: a private directory of the user holding, per
// instance, a listening Unix-domain socket and a lock file. Internal to src/platform/posix/.
//
// Instance files, for an instance <id> of the pipe whose name is encoded as <stem>:
//   <stem>@<id>.sock  the listening socket while the instance is free;
//   <stem>@<id>.busy  the same socket once a client has claimed it (renamed: one winner);
//   <stem>@<id>.lock  held with flock by the server for the instance's life, so files left by
//                     a process that ended are recognised as stale and removed.
// And for the name itself, while an instance made with FILE_FLAG_FIRST_PIPE_INSTANCE lives:
//   <stem>#first      held with flock by that instance's server; renamed into place without
//                     replacing, so of several servers claiming the name at once one wins.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/posix/win32_base.h"

namespace pelto::platform {

// The pipe directory of a process whose environment holds these values (null for unset) and
// whose effective user is `uid`: PELTO_PIPE_DIR when not empty, else "pelto-pipes" in
// XDG_RUNTIME_DIR when that is an absolute path, else /tmp/pelto-pipes-<uid>. The first may be
// relative, to the process's working directory.
std::string PipeDirPath(const char* configured, const char* runtime, uid_t uid);

// The checked pipe directory, open as a descriptor so that later calls use exactly the
// directory that passed the checks.
class PipeDir {
 public:
  PipeDir() = default;
  ~PipeDir();
  PipeDir(PipeDir&& other) noexcept;
  PipeDir& operator=(PipeDir&& other) noexcept;
  PipeDir(const PipeDir&) = delete;
  PipeDir& operator=(const PipeDir&) = delete;

  // Resolves, creates when missing (mode 0700) and checks the directory; ERROR_SUCCESS or the
  // Win32 code (ERROR_ACCESS_DENIED for a directory that fails the checks).
  DWORD Open();
  int fd() const { return fd_; }
  // A path for bind/connect to a file in the directory, short enough for sockaddr_un.
  bool SocketPath(const std::string& file, std::string* path) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Encodes the NAME of "\\.\Pipe\NAME" (prefix and name without regard to case) as the file
// stem of its instances; false for anything else.
bool PipeStem(const char* name, std::string* stem);

struct InstanceFiles {
  std::string free_name;
  std::string busy_name;
  std::string lock_name;
  std::string first_name;  // empty unless the instance was made first
};

// A server instance's files and the descriptors that keep it: the listening socket
// (non-blocking), the held lock, and for a first instance the held claim of the name.
struct ServerInstance {
  int listen_fd = -1;
  int lock_fd = -1;
  int first_fd = -1;
  InstanceFiles files;
};

// Removes the stale instances of the stem, then creates a new instance. ERROR_PIPE_BUSY when
// max_instances live instances exist already. With first_instance, ERROR_ACCESS_DENIED while
// another instance of the stem lives in any process; an instance whose server has ended does
// not count.
DWORD CreateInstance(const PipeDir& dir, const std::string& stem, DWORD max_instances,
                     bool first_instance, ServerInstance* instance);

// Claims a free instance of the stem and connects to it (a blocking socket in *fd).
// ERROR_PIPE_BUSY when every live instance is claimed or takes no connection within half a
// second (its backlog is full), ERROR_FILE_NOT_FOUND when none lives, ERROR_ACCESS_DENIED
// when the server is another user's.
DWORD ConnectInstance(const PipeDir& dir, const std::string& stem, int* fd);

// Removes an instance's files and gives up its lock and its claim of the name. The listening
// socket stays open for the caller, who may still have threads polling it.
void ReleaseInstance(int dir_fd, ServerInstance* instance);

// Whether the peer of a connected Unix-domain socket runs as this process's effective user.
bool PeerIsSameUser(int fd);

}  // namespace pelto::platform
