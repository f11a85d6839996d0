/*
 * Tests the logging module through LogCapture and format_log_line. Field values are turned into
 * text and kept in caller order. Captures collect events from other threads, but only while alive.
 * A multi-line message and awkward values stay on one escaped line. stderr_level_for maps each
 * TARNBECK_LOG spelling to its level.
 */
#include "tarnbeck/base/log.hpp"

#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnbeck::base {
namespace {

TEST(LogTest, CaptureKeepsEveryLevelAndFieldOrder) {
  LogCapture capture;
  const std::string run_id = "r-1";
  // The uint64_t maximum and -7 check that the integral constructor formats the full range and the
  // sign; 0.5 and true cover the double and bool constructors.
  log_debug("tarnbeck_agent_core", "llm tool loop step start",
            {{"run_id", run_id}, {"step_index", 3}, {"model", "m"}, {"ratio", 0.5}, {"stream", true},
             {"count", uint64_t{18446744073709551615ULL}}, {"delta", -7}});
  log_error("tarnbeck_local", "store failed", {{"error", std::string_view("disk full")}});

  auto all = capture.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, LogLevel::Debug);
  EXPECT_EQ(all[0].target, "tarnbeck_agent_core");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : all[0].fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"run_id", "r-1"}, {"step_index", "3"}, {"model", "m"}, {"ratio", "0.5"},
                        {"stream", "true"}, {"count", "18446744073709551615"}, {"delta", "-7"}}));

  auto found = capture.first("store failed");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->level, LogLevel::Error);
  ASSERT_NE(found->field("error"), nullptr);
  EXPECT_EQ(*found->field("error"), "disk full");
  EXPECT_EQ(found->field("missing"), nullptr);
  EXPECT_FALSE(capture.first("never logged").has_value());
}

TEST(LogTest, CaptureSeesOtherThreadsAndOnlyWhileAlive) {
  // Logged before the capture exists, so find("before") must come back empty.
  log_info("t", "before");
  std::optional<LogCapture> capture(std::in_place);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 25; ++k) log_info("t", "tick", {{"thread", i}});
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 25 ticks each gives 100 records.
  EXPECT_EQ(capture->find("tick").size(), 100u);
  EXPECT_TRUE(capture->find("before").empty());
  // Holds because a capture is alive, even when stderr is set above debug.
  EXPECT_TRUE(log_enabled(LogLevel::Debug));
  // Destroying the capture takes it off the registry, so the next log call skips it.
  capture.reset();
  log_info("t", "after");  // must not touch the destroyed capture
}

TEST(LogTest, StderrLineStaysOneLine) {
  LogRecord r{LogLevel::Warn, "tarnbeck_local", "two\nlines",
              {{"path", "/a b"}, {"n", 1}, {"empty", ""}, {"quote", "say \"hi\""}, {"bad", "\xFF"}}};
  // Byte 0xFF is not valid UTF-8 and comes out as the replacement character, written bare since it
  // is above 0x7F. The empty value, the path with a space and the quoted value all get quotes.
  EXPECT_EQ(format_log_line(r),
            "WARN tarnbeck_local: two\\nlines path=\"/a b\" n=1 empty=\"\" quote=\"say \\\"hi\\\"\" "
            "bad=\xEF\xBF\xBD");
}

TEST(Log, StderrLevelFollowsTheSetting) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::optional<LogLevel> level;
  };
  // Letter case, surrounding blanks and aliases are all accepted; the empty string and unknown
  // words both give warn.
  const Case cases[] = {
      {nullptr, LogLevel::Warn},      {"debug", LogLevel::Debug}, {" TRACE ", LogLevel::Debug},
      {"Info", LogLevel::Info},       {"warn", LogLevel::Warn},   {"warning", LogLevel::Warn},
      {"error", LogLevel::Error},      {"off", std::nullopt},      {"NONE", std::nullopt},
      {"nonsense", LogLevel::Warn},   {"", LogLevel::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    EXPECT_EQ(stderr_level_for(c.setting), c.level);
  }
}

}  // namespace
}  // namespace tarnbeck::base
