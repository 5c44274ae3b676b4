#pragma once
// Shared pieces of the store tests: a temporary folder tree, a scheduler fired
// by hand, and requests built and answered the way the dispatcher does it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "common/ByteStream.h"
#include "platform/FileSystem.h"
#include "server/core/Exchange.h"
#include "server/core/ExchangeString.h"
#include "server/core/Scheduler.h"

namespace nxr::server::testing {

inline constexpr const char* kSession = "s";

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("nxr_stores_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Native path of a folder below the root, with the trailing delimiter; created.
  std::string Folder(const std::string& name) const {
    auto p = root_ / name;
    std::filesystem::create_directories(p);
    return p.string() + std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
  }
  std::string Root() const { return root_.string(); }

  // Every path below the root (relative, '/' separated) with its content,
  // "<dir>" for folders: a snapshot to prove that nothing else was touched.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      std::string rel = std::filesystem::relative(e.path(), root_).generic_string();
      out[rel] = e.is_directory() ? std::string("<dir>")
                                  : platform::ReadWholeFile(e.path().string()).value_or("<unreadable>");
    }
    return out;
  }

 private:
  std::filesystem::path root_;
};

// Timers that fire only when the test says so.
class ManualScheduler : public Scheduler {
 public:
  TimerId ScheduleOnce(std::chrono::milliseconds due, std::function<void()> fn) override {
    if (refuse) return 0;
    TimerId id = ++next_;
    timers_[id] = Timer{due, std::move(fn)};
    return id;
  }
  void Cancel(TimerId id) override {
    if (timers_.erase(id)) ++cancelled;
  }
  std::size_t Pending() const { return timers_.size(); }
  TimerId Latest() const { return timers_.empty() ? 0 : timers_.rbegin()->first; }
  std::chrono::milliseconds DueOf(TimerId id) const { return timers_.at(id).due; }
  // Runs the timer's callback as the serial executor would.
  void Fire(TimerId id) {
    auto fn = std::move(timers_.at(id).fn);
    timers_.erase(id);
    fn();
  }

  bool refuse = false;
  int cancelled = 0;

 private:
  struct Timer {
    std::chrono::milliseconds due{};
    std::function<void()> fn;
  };
  std::map<TimerId, Timer> timers_;
  TimerId next_ = 0;
};

// Builds a request body (head and payload), lets the registered handler answer
// it and returns the whole reply body. A handler failure propagates, as it
// does to the dispatcher, which then sends the error reply.
inline std::string Answer(const CommandTable& table, std::uint8_t command, const ByteStream& payload) {
  ByteStream body;
  body.WriteU16(kRequestMagic);
  body.WriteU8(command);
  WriteString(body, kSession);
  const std::size_t headEnd = body.Position();
  body.Write(payload.Data(), payload.Size());
  body.Seek(headEnd);
  Exchange ex(body, kRequestMagic, command, kSession);
  const CommandHandler* handler = table.Find(command);
  if (!handler) throw std::logic_error("no handler");
  (*handler)(ex);
  return std::string(reinterpret_cast<const char*>(body.Data()), body.Size());
}

// Reads a reply: checks its head and leaves the payload to read.
class Reply {
 public:
  explicit Reply(const std::string& bytes, bool withSession = true)
      : stream_(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
    magic = stream_.ReadU16();
    status = stream_.ReadU8();
    if (withSession) session = ReadString(stream_);
  }
  ByteStream& Payload() { return stream_; }
  std::string Rest() { return stream_.ReadBytes(stream_.Remaining()); }

  std::uint16_t magic = 0;
  std::uint8_t status = 0;
  std::string session;

 private:
  ByteStream stream_;
};

inline std::string Str(const ByteStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Data()), s.Size());
}

}  // namespace nxr::server::testing
