// Program log: "2026-12-15 01:35:45,123 INFO    zf.engine: message", to zf.log and standard output.
#pragma once
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zf::log {

// Sets the sinks every logger uses from now on. Without a call, loggers write to standard error only.
void init(const std::filesystem::path& log_file, bool debug = false, bool to_stdout = true);

// The named logger ("zf.engine", "zf.hub", ...), created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace zf::log
