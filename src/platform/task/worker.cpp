/*
 * Runs the body once, under gavel's guard, on a thread that Stop signals through its stop token
 * and then joins.
 */
#include "platform/task/worker.h"

#include <utility>

#include "gavel/gavel.h"
#include "platform/task/thread_name.h"

namespace platform {

Worker::Worker(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}

Worker::~Worker() { Stop(); }

void Worker::Start() {
  // A body that has returned leaves the thread joinable until Stop.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    NameThisThread(name_);
    gavel::Catch([&] { body_(stop); });
  });
}

void Worker::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace platform
