/*
 * Turns environment variables into per-scope log levels and builds the loggers that obey them.
 * FromEnvironment fills a factory's default level and scope map; NewLogger then looks up its scope
 * there and builds a logger whose level stays fixed. A message that passes the level check goes to
 * one of five line loggers, which differ in prefix and header flags but share one LoggerWriter, so
 * replacing its output redirects all five at once. Changing the factory's fields affects only
 * loggers built afterwards.
 */
#include "logging/default_logger.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace logging {

common::Error LoggerWriter::Write(std::string_view data) {
  // Held for the whole write, so SetOutput waits for writes under way and cannot release the old
  // output beneath them.
  std::shared_lock lock(mu_);
  return output_->Write(data);
}

void LoggerWriter::SetOutput(std::shared_ptr<logging::Writer> output) {
  std::unique_lock lock(mu_);
  output_ = std::move(output);
}

namespace {

constexpr unsigned kVerboseFlags = LineLogger::kTime | LineLogger::kMicroseconds | LineLogger::kShortFile;
constexpr unsigned kPlainFlags = LineLogger::kStdFlags;

}  // namespace

// The line loggers copy writer_, so it must stay declared before them in the class: members are
// initialized in declaration order.
DefaultLeveledLogger::DefaultLeveledLogger(std::string_view scope, LogLevel level,
                                           std::shared_ptr<logging::Writer> writer)
    : level_(level),
      writer_(std::make_shared<LoggerWriter>(writer ? std::move(writer) : Stdout())),
      trace_(writer_, fmt::format("{} TRACE: ", scope), kVerboseFlags),
      debug_(writer_, fmt::format("{} DEBUG: ", scope), kVerboseFlags),
      info_(writer_, fmt::format("{} INFO: ", scope), kPlainFlags),
      warn_(writer_, fmt::format("{} WARNING: ", scope), kPlainFlags),
      err_(writer_, fmt::format("{} ERROR: ", scope), kPlainFlags) {}

LineLogger& DefaultLeveledLogger::LoggerFor(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return trace_;
    case LogLevel::kDebug:
      return debug_;
    case LogLevel::kInfo:
      return info_;
    case LogLevel::kWarn:
      return warn_;
    default:
      return err_;
  }
}

void DefaultLeveledLogger::Log(LogLevel level, std::string_view message, const std::source_location& where) {
  // kDisabled is a setting, not a message level. It needs its own test because LoggerFor would
  // send it to the error logger if the comparison in Enabled let it through.
  if (!Enabled(level) || level == LogLevel::kDisabled) return;
  if (common::Error err = LoggerFor(level).Output(message, where)) {
    // No line break after it, as the line itself is lost.
    (void)WriteAll(2, fmt::format("Unable to log: {}", err.Text()));
  }
}

std::shared_ptr<DefaultLeveledLogger> NewDefaultLeveledLoggerForScope(std::string_view scope, LogLevel level,
                                                                      std::shared_ptr<Writer> writer) {
  return std::make_shared<DefaultLeveledLogger>(scope, level, std::move(writer));
}

std::shared_ptr<LeveledLogger> DefaultLoggerFactory::NewLogger(std::string_view scope) {
  LogLevel level = DefaultLogLevel;
  if (auto it = ScopeLevels.find(scope); it != ScopeLevels.end()) level = it->second;
  return NewDefaultLeveledLoggerForScope(scope, level, Writer);
}

std::shared_ptr<DefaultLoggerFactory> DefaultLoggerFactory::FromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
  static constexpr std::array<std::pair<const char*, LogLevel>, 6> kLevels{{
      {"DISABLE", LogLevel::kDisabled},
      {"ERROR", LogLevel::kError},
      {"WARN", LogLevel::kWarn},
      {"INFO", LogLevel::kInfo},
      {"DEBUG", LogLevel::kDebug},
      {"TRACE", LogLevel::kTrace},
  }};

  auto factory = std::make_shared<DefaultLoggerFactory>();
  factory->Writer = Stdout();
  factory->DefaultLogLevel = LogLevel::kError;

  for (const auto& [name, level] : kLevels) {
    const char* value = getenv(fmt::format("BREK_LOG_{}", name).c_str());
    if (value == nullptr || *value == '\0') value = getenv(fmt::format("ZEDIV_LOG_{}", name).c_str());
    if (value == nullptr || *value == '\0') continue;

    std::string lower(value);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which bytes above 0x7F can be where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "all") {
      factory->DefaultLogLevel = level;
      continue;
    }
    // Every piece counts, empty ones and ones with blanks included.
    size_t start = 0;
    // For "turn,ice" the first pass finds the comma at 4, stores "turn" and moves start to 5; the
    // second finds none, stores "ice" and ends.
    while (true) {
      size_t comma = lower.find(',', start);
      std::string scope = lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Overwrites the level from an earlier pass; a plain insert would keep the quieter one.
      factory->ScopeLevels.insert_or_assign(std::move(scope), level);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return factory;
}

std::shared_ptr<LoggerFactory> NewDefaultLoggerFactory() {
  return DefaultLoggerFactory::FromEnvironment([](const char* name) { return std::getenv(name); });
}

}  // namespace logging
