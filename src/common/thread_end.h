// How an object that owns a thread lets it go in its destructor.
#pragma once

#include <thread>

namespace pelto::common {

// Joins the thread, or detaches it when called on that very thread: an owner is often
// destroyed by a function running there, and joining would wait for the joining function.
inline void JoinOrDetach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace pelto::common
