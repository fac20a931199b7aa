/*
 * Stores the one process-wide sink, set once by InstallSink and read by Write and Span's
 * destructor, which drop records while none is installed.
 */
#include "graph/log.h"

namespace tarnwell::log {

namespace detail {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace detail

bool InstallSink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  Sink* raw = sink.get();
  if (!detail::g_sink.compare_exchange_strong(expected, raw,
                                              std::memory_order_acq_rel)) {
    // A sink is already in place; this one is destroyed when the unique_ptr goes out of scope.
    return false;
  }
  // Deliberately leaked: records may be written from any thread until exit.
  sink.release();
  return true;
}

void Write(Level level, std::string_view target, std::string_view message) {
  Sink* sink = detail::g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->Write(level, target, message);
}

Span::~Span() {
  if (!active_) return;
  std::string text(name_);
  text += ": exit";
  Write(Level::kInfo, target_, text);
}

}  // namespace tarnwell::log
