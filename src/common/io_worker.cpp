#include "common/io_worker.h"

IoWorker::IoWorker() {
  io_ = std::make_shared<boost::asio::io_context>();
  work_ = std::make_unique<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_->get_executor());
  thread_ = std::make_unique<std::thread>([io = io_] { io->run(); });
}

IoWorker::~IoWorker() {
  work_.reset();
  io_->stop();
  if (thread_->joinable()) {
    if (thread_->get_id() == std::this_thread::get_id()) {
      thread_->detach();
    } else {
      thread_->join();
    }
  }
}
