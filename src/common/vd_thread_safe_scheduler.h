// A pplx scheduler that runs every function on one thread of its own, one at a time, in the
// order the functions were handed over. Work that must not overlap (a channel's pipe writes,
// its request dispatch, the manager's launch and tear-down) runs as pplx tasks on one.
#pragma once

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <pplx/pplxtasks.h>

// Always made with std::make_shared and released through its std::shared_ptr: the base has
// no virtual destructor. Tasks name it in their pplx::task_options, and each such task keeps
// it alive, so the last reference may go on any thread, this scheduler's own included.
struct VDThreadSafeScheduler : public pplx::scheduler_interface {
  struct Impl {
    Impl();

    boost::asio::io_context io_;
    // Keeps run() from returning while the queue is empty.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  };

  // Throws std::system_error when the thread cannot be started.
  VDThreadSafeScheduler();
  // Stops the context and joins the thread, or detaches it when called on that very thread.
  // Functions still queued are destroyed without being called.
  ~VDThreadSafeScheduler();

  VDThreadSafeScheduler(const VDThreadSafeScheduler&) = delete;
  VDThreadSafeScheduler& operator=(const VDThreadSafeScheduler&) = delete;

  // Never blocks. From the scheduler's own thread the function runs at once, nested in the
  // caller; from any other thread it is queued.
  void schedule(pplx::TaskProc_t function, void* argument) override;

  std::thread thread_;
  // Shared with the thread, so the context outlives a scheduler destroyed on its own thread
  // until the thread has left run().
  std::shared_ptr<Impl> impl_;
};
