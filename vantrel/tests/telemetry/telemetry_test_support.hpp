/*
 * Hands out loggers that write below a scratch directory and take their time from one atomic
 * counter the test moves. The options, the logger and the size and index readers go through the
 * same directory, so a test can log, shift the time and then inspect the files on disk. The two
 * stores are shared with each logger created, so a test feeds it by writing to them.
 */
#pragma once
// A telemetry logger over a scratch directory, with its clock in the test's hands
// and the two stores it reads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/scratch_dir.hpp"
#include "telemetry/telemetry_logger.hpp"
#include "test_files.hpp"

namespace vantrel::telemetry::test {

// 2024-05-01T08:00:00Z, session id "20240501T080000".
inline constexpr std::int64_t kStartMs = 1'714'550'400'000;

class LoggerFixture {
public:
  LoggerFixture() : clock_(std::make_shared<std::atomic<std::int64_t>>(kStartMs)) {}

  std::filesystem::path dir() const { return scratch_.path() / "telemetry"; }

  TelemetryLoggerOptions options(std::uint64_t prune_threshold = kPruneThresholdBytes) const {
    // The lambda holds its own share of the counter, so options or a logger that outlive the
    // fixture still read valid memory.
    return {
        .dir = dir(), .now_ms = [clock = clock_] { return clock->load(); }, .prune_threshold_bytes = prune_threshold};
  }

  common::Result<std::shared_ptr<TelemetryLogger>> create(std::uint64_t prune_threshold = kPruneThresholdBytes) {
    return TelemetryLogger::create(esp32_store_, gps_store_, options(prune_threshold));
  }

  void set_now(std::int64_t ms) { clock_->store(ms); }
  std::int64_t now() const { return clock_->load(); }

  std::uint64_t file_size(const std::string& session_id) const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(session_file_path(dir(), session_id), ec);
    // A missing file counts as 0 bytes, the same as an empty one.
    return ec ? 0 : size;
  }

  std::string index_text() const { return vantrel::test::read_text(dir() / kSessionIndexFile); }

  fixtures::ScratchDir scratch_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_;
  std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store_ = std::make_shared<vehicle::Esp32SnapshotStore>();
  std::shared_ptr<vehicle::GpsStore> gps_store_ = std::make_shared<vehicle::GpsStore>();
};

}  // namespace vantrel::telemetry::test
