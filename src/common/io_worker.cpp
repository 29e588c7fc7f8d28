/*
 * A work guard keeps one thread inside run() until destruction.
 */
#include "common/io_worker.h"

#include "common/thread_end.h"

IoWorker::IoWorker() {
  io_ = std::make_shared<boost::asio::io_context>();
  // Taken before the thread starts; with nothing queued, run() would return at once.
  work_ = std::make_unique<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_->get_executor());
  thread_ = std::make_unique<std::thread>([io = io_] { io->run(); });
}

IoWorker::~IoWorker() {
  work_.reset();
  // Makes run() return without starting functions still queued.
  io_->stop();
  pelto::common::JoinOrDetach(*thread_);
}
