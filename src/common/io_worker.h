// One thread running a private io_context. The owner posts its long-running loop to io_.
#pragma once

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

class IoWorker {
 public:
  // Throws std::system_error when the thread cannot be started.
  IoWorker();
  // Stops the context and joins the thread, or detaches it when called on that very thread.
  // A join waits for the function the thread is running: the owner makes a loop it posted
  // return first.
  ~IoWorker();

  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

 private:
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

 public:
  // Functions posted here (boost::asio::post) run on the worker's thread one at a time, in
  // posting order. The thread holds its own reference, so the context outlives a worker
  // deleted on that thread until the thread has left run(). A poster whose function may
  // delete the worker posts through a copy of io_: the function can run, and the worker go,
  // before post() has returned.
  std::shared_ptr<boost::asio::io_context> io_;

 private:
  std::unique_ptr<std::thread> thread_;
};
