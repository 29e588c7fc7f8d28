#include "common/vd_thread_safe_scheduler.h"

#include <boost/asio/post.hpp>

#include "common/thread_end.h"

VDThreadSafeScheduler::Impl::Impl() : work_(boost::asio::make_work_guard(io_)) {}

VDThreadSafeScheduler::VDThreadSafeScheduler() : impl_(std::make_shared<Impl>()) {
  thread_ = std::thread([impl = impl_] { impl->io_.run(); });
}

VDThreadSafeScheduler::~VDThreadSafeScheduler() {
  impl_->io_.stop();
  // The last reference often goes inside a task running on the thread itself.
  pelto::common::JoinOrDetach(thread_);
  impl_.reset();
}

void VDThreadSafeScheduler::schedule(pplx::TaskProc_t function, void* argument) {
  // Only this scheduler's own context counts: a thread running another scheduler or an I/O
  // worker must queue, or its function would run on the wrong thread.
  if (impl_->io_.get_executor().running_in_this_thread()) {
    function(argument);
    return;
  }
  // The reference the caller holds may belong to the very task being scheduled (a pplx
  // continuation whose options alone name this scheduler); once queued, the function can run
  // and release it, destroying this scheduler before post() has returned. The local reference
  // keeps the context alive until then.
  std::shared_ptr<Impl> impl = impl_;
  // The handler holds nothing that owns memory, so a handler destroyed unrun at shutdown
  // leaves the argument to its owner untouched.
  boost::asio::post(impl->io_, [function, argument] { function(argument); });
}
