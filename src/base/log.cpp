#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <vector>

#include "platform/env.h"

namespace zf::log {
namespace {

std::mutex g_mu;
std::vector<spdlog::sink_ptr> g_sinks;
spdlog::level::level_enum g_level = spdlog::level::info;

// Upper-case level names padded to 7 ("INFO   ", "WARNING").
class _LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static const char* names[] = {"TRACE  ", "DEBUG  ", "INFO   ", "WARNING", "ERROR  ", "CRITICAL", "OFF    "};
    std::string_view n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<_LevelFlag>(); }
};

// The log file, written through the Env: spdlog's own file sink opens its file by a narrow name, which Windows reads
// in the ANSI code page, so a data folder below a Cyrillic user name would have no log.
class _EnvFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit _EnvFileSink(std::unique_ptr<platform::WritableFile> file) : file_(std::move(file)) {}
  ~_EnvFileSink() override { file_->close(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_->append(std::string_view(line.data(), line.size()));  // a full disk must not stop the program
  }
  void flush_() override {}  // every line is written to the file at once

 private:
  std::unique_ptr<platform::WritableFile> file_;
};

constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S,%e %* %n: %v";

std::unique_ptr<spdlog::formatter> _formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<_LevelFlag>('*').set_pattern(PATTERN);
  return f;
}

void _configure(const std::shared_ptr<spdlog::logger>& lg) {
  lg->sinks() = g_sinks;
  lg->set_level(g_level);
  lg->flush_on(spdlog::level::info);
}

}  // namespace

void init(const std::filesystem::path& log_file, bool debug, bool to_stdout) {
  std::lock_guard lk(g_mu);
  g_sinks.clear();
  if (to_stdout) g_sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!log_file.empty()) {
    // The log names buyers and orders: a new file is readable by the user only. An unwritable log file must not
    // stop the program; standard output still has it.
    std::unique_ptr<platform::WritableFile> file;
    if (!platform::env().new_writable_file(log_file, platform::WriteMode::append, true, &file))
      g_sinks.push_back(std::make_shared<_EnvFileSink>(std::move(file)));
  }
  for (auto& s : g_sinks) s->set_formatter(_formatter());
  g_level = debug ? spdlog::level::debug : spdlog::level::info;
  spdlog::apply_all([](std::shared_ptr<spdlog::logger> lg) { _configure(lg); });
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lk(g_mu);
  if (auto lg = spdlog::get(name)) return lg;
  if (g_sinks.empty()) {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_formatter(_formatter());
    g_sinks.push_back(s);
  }
  auto lg = std::make_shared<spdlog::logger>(name);
  _configure(lg);
  spdlog::register_logger(lg);
  return lg;
}

}  // namespace zf::log
