// init_logger: the process-wide log sink of the C interface, writing to
// standard error through one named logger per target.
//
// TARNWELL_LOG holds the levels ("info", "warn,layergraph::hnsw=debug"; the
// default is "error"); TARNWELL_LOG_STYLE chooses colour (auto, always,
// never), and NO_COLOR turns automatic colour off.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "graph/libext/tarnwell_hnsw.h"
#include "graph/log.h"

namespace tarnwell::libext {
namespace {

spdlog::level::level_enum ToSpdlog(log::Level level) {
  switch (level) {
    case log::Level::kTrace: return spdlog::level::trace;
    case log::Level::kDebug: return spdlog::level::debug;
    case log::Level::kInfo: return spdlog::level::info;
    case log::Level::kWarn: return spdlog::level::warn;
    case log::Level::kError: return spdlog::level::err;
    case log::Level::kOff: break;
  }
  return spdlog::level::off;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SpdlogSink final : public log::Sink {
 public:
  explicit SpdlogSink(spdlog::color_mode mode) : mode_(mode) {}

  bool Enabled(log::Level level, std::string_view target) const override {
    return level != log::Level::kOff && Logger(target).should_log(ToSpdlog(level));
  }
  void Write(log::Level level, std::string_view target, std::string_view message) override {
    Logger(target).log(ToSpdlog(level), message);
  }

 private:
  // The logger named `target`, created on first use. The registry gives a new
  // logger the level that TARNWELL_LOG configured for its name.
  spdlog::logger& Logger(std::string_view target) const {
    {
      std::shared_lock lock(mutex_);
      auto it = loggers_.find(target);
      if (it != loggers_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return *it->second;
    const std::string name(target);
    std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
    if (!logger) logger = spdlog::stderr_color_mt(name, mode_);
    return *loggers_.emplace(name, std::move(logger)).first->second;
  }

  spdlog::color_mode mode_;
  // State below is protected by mutex_.
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, StringHash,
                             std::equal_to<>>
      loggers_;
};

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

void InstallLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string style = EnvOr("TARNWELL_LOG_STYLE", "auto");
    const char* no_color = std::getenv("NO_COLOR");
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (style == "always") {
      mode = spdlog::color_mode::always;
    } else if (style == "never" || (no_color != nullptr && *no_color != '\0')) {
      mode = spdlog::color_mode::never;
    }
    std::string levels = EnvOr("TARNWELL_LOG", "error");
    if (levels.empty()) levels = "error";
    spdlog::cfg::helpers::load_levels(levels);
    log::InstallSink(std::make_unique<SpdlogSink>(mode));
  });
}

}  // namespace
}  // namespace tarnwell::libext

extern "C" void init_logger(void) {
  try {
    tarnwell::libext::InstallLogger();
  } catch (...) {
  }
}
