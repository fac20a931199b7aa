// The logging facade shared by the graph and the store.
//
// Records carry a level and a target ("layergraph::hnsw", "tarnwell::store").
// Nothing is written anywhere until a sink is installed with InstallSink; the
// Python module installs none, the C interface's init_logger installs one.
// With no sink, a log statement costs one relaxed atomic load and formats
// nothing. All functions are thread-safe.

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarnwell::log {

enum class Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 5 };

// Receives the records. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether records of `level` under `target` are wanted at all.
  virtual bool Enabled(Level level, std::string_view target) const = 0;
  virtual void Write(Level level, std::string_view target,
                     std::string_view message) = 0;
};

// Installs the process-wide sink. Only the first call has an effect; later
// calls return false and drop their sink. The sink lives until process exit.
bool InstallSink(std::unique_ptr<Sink> sink);

namespace detail {
extern std::atomic<Sink*> g_sink;
}  // namespace detail

inline bool Enabled(Level level, std::string_view target) {
  Sink* sink = detail::g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->Enabled(level, target);
}

void Write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void Log(Level level, std::string_view target,
         fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(level, target)) return;
  Write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// A named field of a span. The value is formatted only when the span is
// actually recorded.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> F(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

// An info-level span covering one operation: records "name{a=1 b=2}: enter"
// when created and "name: exit" when destroyed, if a sink wants them.
class Span {
 public:
  template <class... T>
  Span(std::string_view target, std::string_view name, const Field<T>&... fields)
      : target_(target), name_(name) {
    if (!Enabled(Level::kInfo, target)) return;
    active_ = true;
    std::string text(name);
    text += '{';
    bool first = true;
    ((text += fmt::format("{}{}={}", first ? "" : " ", fields.name, fields.value),
      first = false),
     ...);
    text += "}: enter";
    Write(Level::kInfo, target_, text);
  }
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string_view target_;
  std::string_view name_;
  bool active_ = false;
};

}  // namespace tarnwell::log

#define TW_LOG(level, target, ...) \
  ::tarnwell::log::Log(::tarnwell::log::Level::level, target, __VA_ARGS__)
