// The two downloaders over a real HTTP server on loopback, with the paths,
// timers and owner loop they run with in the agent (times scaled down), and
// the logic of their settings.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/engine/Common.h"
#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/pass/TProxyParams.h"
#include "agent/engine/pass/TSocketDownloader.h"
#include "agent/engine/pass/TXmlDownloader.h"
#include "agent/engine/WindowMessages.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/UpdatePublisher.h"
#include "unit/agent/engine/EngineTestUtil.h"
#include "unit/platform/TestHttpServer.h"

using namespace std::chrono_literals;

namespace nxr::engine::test {
namespace {

constexpr auto kBound = 60s;

// ------------------------------------------------------------- settings

TEST(ProxyParams, ClearAndAssign) {
  TProxyParams p;
  EXPECT_FALSE(p.UseProxy);
  EXPECT_FALSE(p.UseSysProxy);
  EXPECT_EQ(p.Port, 0);
  EXPECT_EQ(p.SysPort, 80);
  EXPECT_TRUE(p.Server.empty() && p.Username.empty() && p.Password.empty() && p.SysServer.empty());

  TProxyParams q;
  q.Port = 3128;
  q.Server = "proxy";
  q.Username = "u";
  q.Password = "p";
  q.UseProxy = true;
  q.SysPort = 8080;
  q.SysServer = "sys";
  q.UseSysProxy = true;
  p.Assign(&q);
  EXPECT_EQ(p.Port, 3128);
  EXPECT_EQ(p.Server, "proxy");
  EXPECT_EQ(p.Username, "u");
  EXPECT_EQ(p.Password, "p");
  EXPECT_TRUE(p.UseProxy);
  EXPECT_EQ(p.SysPort, 8080);
  EXPECT_EQ(p.SysServer, "sys");
  EXPECT_TRUE(p.UseSysProxy);
  p.Assign(nullptr);
  EXPECT_EQ(p.Server, "proxy");
  p.Clear();
  EXPECT_FALSE(p.UseProxy);
  EXPECT_EQ(p.SysPort, 80);
  EXPECT_TRUE(p.Password.empty());
}

TEST(ConnectionSettings, ProxyChoiceAndBandwidthClamp) {
  auto proxy = [](bool use, std::string server, std::string user, std::string password, bool useSys) {
    TProxyParams p;
    p.UseProxy = use;
    p.Server = std::move(server);
    p.Port = 3128;
    p.Username = std::move(user);
    p.Password = std::move(password);
    p.UseSysProxy = useSys;
    p.SysServer = "sys.local";
    p.SysPort = 8080;
    return p;
  };
  struct Case {
    const char* what;
    TProxyParams params;
    std::int32_t limit;
    std::string host, port, user;
    bool keepAlive;
    std::int64_t bandwidth;
  } cases[] = {
      {"configured proxy", proxy(true, "px", "u", "pw", true), 0, "px", "3128", "u", true, 0},
      {"blank configured proxy takes the system's", proxy(true, "", "", "", true), 0, "sys.local",
       "8080", "", true, 0},
      {"blank configured proxy without the system's", proxy(true, "", "", "", false), 0, "", "3128", "",
       true, 0},
      {"system proxy", proxy(false, "px", "u", "pw", true), 0, "sys.local", "8080", "", true, 0},
      {"none", proxy(false, "px", "u", "pw", false), 0, "", "80", "", false, 0},
      {"limit below the range", proxy(false, "", "", "", false), 10240, "", "80", "", false, 32768},
      {"limit above the range", proxy(false, "", "", "", false), 5000000, "", "80", "", false, 2560000},
      {"limit inside the range", proxy(false, "", "", "", false), 100000, "", "80", "", false, 100000},
      {"negative limit", proxy(false, "", "", "", false), -5, "", "80", "", false, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::HttpSettings s = TSocketDownloader::ConnectionSettings(c.params, c.limit);
    EXPECT_FALSE(s.SystemProxy);
    EXPECT_EQ(s.ProxyHost, c.host);
    EXPECT_EQ(s.ProxyPort, c.port);
    EXPECT_EQ(s.ProxyUser, c.user);
    EXPECT_EQ(s.ProxyKeepAlive, c.keepAlive);
    EXPECT_EQ(s.BandwidthLimit, c.bandwidth);
    EXPECT_EQ(s.Agent, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  }
}

TEST(DownloadTiming, OneUnitScalesEveryTime) {
  const TDownloadTiming production;
  const TDownloadTiming same = TDownloadTiming::Scaled(10s);
  EXPECT_EQ(same.Pause, production.Pause);
  EXPECT_EQ(same.ManifestWatchdog, production.ManifestWatchdog);
  EXPECT_EQ(same.ManifestRetryPause, production.ManifestRetryPause);
  EXPECT_EQ(same.ConnectTimeout, production.ConnectTimeout);
  EXPECT_EQ(production.Pause, 10s);
  EXPECT_EQ(production.ManifestWatchdog, 30s);

  const TDownloadTiming fast = TDownloadTiming::Scaled(100ms);
  EXPECT_EQ(fast.Pause, 100ms);
  EXPECT_EQ(fast.ManifestWatchdog, 300ms);
  EXPECT_EQ(fast.ManifestRetryPause, 100ms);
  EXPECT_EQ(fast.ConnectTimeout, 1000ms);  // network time-outs keep a floor
  EXPECT_EQ(fast.StallTimeout, 1000ms);
  EXPECT_EQ(fast.ManifestRetryLimit, production.ManifestRetryLimit);
  EXPECT_EQ(TDownloadTiming::Scaled(20s).ConnectTimeout, 60s);
  EXPECT_EQ(TDownloadTiming::Scaled(0ms).Pause, 1ms);
}

// The deadline of a fetch grows with the most its body may be, and a
// bandwidth limit never makes a body at its size limit miss it.
TEST(DownloadTiming, DeadlinesFollowTheBodyLimit) {
  const TDownloadTiming production;
  EXPECT_EQ(production.TransferDeadline(0), production.TransferFloor);
  EXPECT_EQ(production.TransferDeadline(4u << 20), production.TransferFloor + 512s);  // 4 MiB at 8 KiB/s
  EXPECT_LT(production.TransferDeadline(1000), production.TransferDeadline(kMaxXmlDocumentBytes));
  EXPECT_EQ(production.TransferDeadline(std::numeric_limits<std::uint64_t>::max()).count(),
            std::numeric_limits<std::int32_t>::max())
      << "held to what the clients take";

  const TDownloadTiming fast = TDownloadTiming::Scaled(100ms);
  EXPECT_EQ(fast.TransferFloor, 1000ms);
  EXPECT_EQ(fast.MinTransferRate, production.MinTransferRate) << "a rate of the link, not a time";
  EXPECT_EQ(fast.TransferDeadline(kMaxListDocumentBytes),
            production.TransferDeadline(kMaxListDocumentBytes) - production.TransferFloor + fast.TransferFloor);

  for (const TDownloadTiming& t : {production, fast}) {
    for (std::int64_t limit : {std::int64_t{kMinBandwidthLimit}, std::int64_t{100000}, std::int64_t{kMaxBandwidthLimit}}) {
      for (std::uint64_t bytes : {std::uint64_t{1000}, kMaxListDocumentBytes, kMaxXmlDocumentBytes}) {
        SCOPED_TRACE(std::to_string(limit) + " B/s, " + std::to_string(bytes) + " bytes");
        // What the limit alone takes for the whole body, twice over.
        const auto needed = std::chrono::milliseconds(static_cast<std::int64_t>(bytes * 2000 / limit));
        EXPECT_GE(t.TransferDeadline(bytes, limit), needed);
        EXPECT_GE(t.TransferDeadline(bytes, limit), t.TransferDeadline(bytes));
      }
    }
  }
}

TEST(DownloadTiming, PartBodyLimitFromTheListedSize) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t listed;
    std::uint64_t limit;
  } cases[] = {
      {-1, kMaxXmlDocumentBytes},  // no size in the list
      {0, kMaxXmlDocumentBytes},
      {std::numeric_limits<std::int64_t>::min(), kMaxXmlDocumentBytes},
      {kMax, kMaxXmlDocumentBytes},
      {static_cast<std::int64_t>(kMaxXmlDocumentBytes), kMaxXmlDocumentBytes},
      {1, 2 + 65536},
      {1000, 2000 + 65536},
      {1 << 20, (2u << 20) + 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    EXPECT_EQ(TDownloadTiming::PartBodyLimit(c.listed), c.limit);
    EXPECT_LE(TDownloadTiming::PartBodyLimit(c.listed), kMaxXmlDocumentBytes);
  }
  // A part document of a full slice fits the limit of its listed size.
  const std::string text(4 * 1000 / 3 + 4, 'A');
  EXPECT_LT(CanonicalPart(text).size(), TDownloadTiming::PartBodyLimit(1000));
}

// A server on loopback that answers every request with a status line, a long
// Content-Length and then one byte now and then: never still long enough for
// the stall limit, never done.
class TricklingServer {
 public:
  TricklingServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, socket] { Serve(*socket); });
      }
    });
  }
  ~TricklingServer() {
    stopping_ = true;
    std::error_code ec;
    {
      asio::ip::tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    accept_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int Requests() const { return requests_; }

 private:
  void Serve(asio::ip::tcp::socket& socket) {
    asio::streambuf in;
    std::error_code ec;
    asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return;
    ++requests_;
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n<")), ec);
    while (!ec && !stopping_) {
      std::this_thread::sleep_for(50ms);
      asio::write(socket, asio::buffer(std::string(" ")), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accept_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
};

// ------------------------------------------------------------------ passes

// A downloader as the pass tests run it, and what it is specified to do where
// the two differ: the XML downloader posts WM_UPD_READY before the result
// message, the HTTP downloader the result message before WM_UPD_READY; the
// XML downloader makes three attempts at a parts list, the HTTP one four.
struct TDriverCase {
  const char* name;
  bool xml;
  std::vector<std::uint32_t> allInPlace;  // the messages of a pass that puts its update in place, progress aside
  int listAttempts;
};

const TDriverCase kDrivers[] = {
    {"Xml", true, {WM_UPD_STARTED, WM_UPD_READY, WM_UPD_IDLE}, 3},
    {"Http", false, {WM_UPD_STARTED, WM_UPD_IDLE, WM_UPD_READY}, 4},
};

class DownloadersTest : public ::testing::Test {
 public:
  void SetUp() override {
    StopRequested = false;
    WakeEvent.Reset();
    window_ = platform::RegisterNotifyTarget([this](const platform::NotifyMessage& m, bool) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m.message);
      if (m.message == WM_UPD_PROGRESS) lastProgress_ = DownloadProgress.Load();
      return std::intptr_t{0};
    });
    locations_.UpgradesFolder = dir_.Folder("upg");
    locations_.PartsFolder = dir_.Folder("upg/InParts");
    locations_.DbStateFile = locations_.UpgradesFolder + "dbstate.xml";
    locations_.DownloadStateFile = locations_.UpgradesFolder + "downloadstate.log";
    locations_.UpgradeCommandFile = locations_.UpgradesFolder + "upgradecomm.log";
    WriteAll(locations_.DbStateFile,
             "<?xml version=\"1.0\"?><root><updateInfo><u id=\"3\"/></updateInfo></root>");
    timing_ = TDownloadTiming::Scaled(5ms);
    // Generous, so that a loaded machine never trips the watchdog here.
    timing_.ManifestWatchdog = 60s;
  }
  void TearDown() override {
    platform::UnregisterNotifyTarget(window_);
    StopRequested = false;
  }

  // Publishes an update of `size` bytes in parts of `partSize` and serves the tree.
  tools::PublishResult Publish(int id, std::size_t size, std::int64_t partSize) {
    source_ = RandomBytes(size, static_cast<unsigned>(id));
    const std::string input = dir_.Folder("src") + "base_" + std::to_string(id) + ".dat";
    WriteAll(input, source_);
    tools::PublishOptions o;
    o.OutDir = dir_.Folder("www");
    o.BaseUrl = server_.Url("");
    o.InputFile = input;
    o.Id = id;
    o.PartSize = partSize;
    o.SignKeyFile = signWith_;
    o.StateDir = dir_.Folder() + "publisher-state";
    const tools::PublishResult r = tools::PublishUpdate(o);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path() / "www")) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), dir_.Path() / "www").generic_string();
      server_.Set("/" + rel, 200, ReadAll(e.path().string()));
    }
    return r;
  }
  std::string ManifestUrl() const { return server_.Url("/upload/update/xml/cvupd_2025.xml"); }
  // The server's path of an address on it.
  std::string PathOf(const std::string& url) const { return url.substr(server_.Url("").size()); }
  // Serves a published document changed by edit.
  void Republish(const std::string& file, const std::function<void(pugi::xml_document&)>& edit) {
    pugi::xml_document doc;
    ParseXml(doc, ReadAll(file));
    edit(doc);
    const std::string rel =
        std::filesystem::relative(std::filesystem::path(file), dir_.Path() / "www").generic_string();
    server_.Set("/" + rel, 200, WriteCanonical(doc));
  }
  // The parts of a published parts list, in its order.
  static std::vector<pugi::xml_node> PartNodes(pugi::xml_document& list) {
    std::vector<pugi::xml_node> nodes;
    for (pugi::xml_node n : FindChild(FindChild(list, "root"), "update").children()) nodes.push_back(n);
    return nodes;
  }
  // The local names of the published parts, in the parts list's order.
  static std::vector<std::string> PartNames(const tools::PublishResult& published) {
    pugi::xml_document doc;
    ParseXml(doc, ReadAll(published.PartsListPath));
    std::vector<std::string> names;
    for (pugi::xml_node n : FindChild(FindChild(doc, "root"), "update").children()) {
      const std::string url = n.attribute("file").value();
      names.push_back(url.substr(url.rfind('/') + 1));
    }
    return names;
  }

  template <class D>
  void Prepare(D& d) {
    d.Locations = locations_;
    d.ManifestUrls = {ManifestUrl()};
  }

  // A whole pass of the driver's downloader, set up as Prepare does;
  // onHandler runs on the owner thread after each handler of the loop.
  void RunPass(const TDriverCase& driver, const std::function<void()>& onHandler = {}) {
    if (driver.xml) {
      TXmlDownloader d(window_, loop_, timing_);
      Prepare(d);
      RunXmlPass(d, onHandler);
    } else {
      TSocketDownloader d(window_, loop_, timing_);
      Prepare(d);
      RunSocketPass(d, onHandler);
    }
  }
  void RunSocketPass(TSocketDownloader& d, const std::function<void()>& onHandler = {}) {
    d.Start();
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          if (onHandler) onHandler();
          return !d.IsBusy();
        },
        kBound));
    Flush();
  }
  // Where the notify target is a window of this thread (Windows), the pass's
  // last messages still wait in its queue: one more turn takes them, as they
  // were posted before this.
  void Flush() {
    bool flushed = false;
    loop_.Post([&] { flushed = true; });
    ASSERT_TRUE(loop_.RunUntil([&] { return flushed; }, kBound));
  }
  // The XML pass runs on a worker thread while this (owner) thread keeps the
  // loop going; onHandler runs on the owner thread after each handler.
  void RunXmlPass(TXmlDownloader& d, const std::function<void()>& onHandler = {}) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      d.Start();
      done = true;
      loop_.Post([] {});
    });
    const bool ended = loop_.RunUntil(
        [&] {
          if (onHandler) onHandler();
          return done.load();
        },
        kBound);
    if (!ended) {
      StopRequested = true;
      WakeEvent.Set();
    }
    worker.join();
    ASSERT_TRUE(ended);
    Flush();
  }

  std::vector<std::uint32_t> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::uint32_t> MessagesBut(std::uint32_t skipped) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t m : Messages())
      if (m != skipped) out.push_back(m);
    return out;
  }
  int State() {
    const std::string r = ReadAll(locations_.DownloadStateFile);
    if (r.size() < 4) return -99;
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned char>(r[0])) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(r[1])) << 8 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(r[2])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(r[3])) << 24);
  }

  TempDir dir_;
  nxr::test::TestHttpServer server_;
  platform::OwnerLoop loop_;
  platform::NotifyHandle window_ = 0;
  TLocationInfo locations_;
  TDownloadTiming timing_;
  std::string source_;
  std::mutex mutex_;
  std::vector<std::uint32_t> messages_;
  TDownloadProgressRecord lastProgress_;
  std::string signWith_;  // key file Publish signs with; empty: unsigned
};

// ------------------------------------------------- one pass, either driver

class DriverTest : public DownloadersTest, public ::testing::WithParamInterface<TDriverCase> {
 public:
  const TDriverCase& Driver() const { return GetParam(); }
  // A pass that the program's stop ends once reached() holds: the cancel
  // flag is set (the XML downloader's pause woken), and the HTTP downloader
  // ends with its owner.
  void StopPassWhen(const std::function<bool()>& reached) {
    if (Driver().xml) {
      TXmlDownloader d(window_, loop_, timing_);
      Prepare(d);
      RunXmlPass(d, [&] {
        if (reached() && !StopRequested) {
          StopRequested = true;
          WakeEvent.Set();
        }
      });
    } else {
      TSocketDownloader d(window_, loop_, timing_);
      Prepare(d);
      d.Start();
      ASSERT_TRUE(loop_.RunUntil(reached, kBound));
      StopRequested = true;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, DriverTest, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<TDriverCase>& info) { return std::string(info.param.name); });

// A part stored by an earlier pass that checks out is not asked for again;
// the others are, once each, and the update is put together.
TEST_P(DriverTest, FetchesOnlyThePartsThatAreMissing) {
  const tools::PublishResult published = Publish(17, 3000, 1000);
  ASSERT_EQ(published.PartCount, 3);
  const std::vector<std::string> part = PartNames(published);
  ASSERT_EQ(part.size(), 3u);
  const std::string stored =
      ReadAll((std::filesystem::path(published.PartsListPath).parent_path() / part[1]).string());

  WriteAll(locations_.PartsFolder + part[1], stored);
  WriteAll(locations_.PartsFolder + PartChecksumPathOf(part[1]), TMd5::Of(stored));
  const int before1 = server_.Count(part[0]);
  const int before2 = server_.Count(part[1]);
  const int before3 = server_.Count(part[2]);

  RunPass(Driver());
  EXPECT_EQ(MessagesBut(WM_UPD_PROGRESS), Driver().allInPlace);
  EXPECT_EQ(server_.Count(part[0]) - before1, 1);
  EXPECT_EQ(server_.Count(part[1]) - before2, 0);
  EXPECT_EQ(server_.Count(part[2]) - before3, 1);
  EXPECT_EQ(TMd5::Of(ReadAll(locations_.UpgradesFolder + "base_17.dat")), TMd5::Of(source_));
  EXPECT_EQ(State(), kStateAllInPlace);
  EXPECT_EQ(ReadAll(locations_.UpgradeCommandFile), std::string("\xAD\x55\xFB\x00\x00\x00", 6));
  EXPECT_EQ(lastProgress_.UpdateId, 17);
  EXPECT_EQ(lastProgress_.DoneBytes, lastProgress_.TotalBytes);
  // The finished update's parts are tidied away.
  EXPECT_FALSE(Exists(locations_.PartsFolder + part[0]));
}

// A server that trickles its answer a byte at a time is within the stall
// limit but not within the deadline: each parts-list fetch fails in bounded
// time, the attempts run out, and the pass ends with the update failed.
TEST_P(DriverTest, ATricklingServerCannotHoldAPass) {
  TricklingServer trickle;
  // A list's deadline is then a little over the floor of a second.
  timing_.MinTransferRate = 64 << 20;
  const tools::PublishResult published = Publish(17, 300, 100);
  // The manifest sends the pass to the trickling server for everything but itself.
  Republish(published.ManifestPath, [&](pugi::xml_document& doc) {
    for (pugi::xml_node u : FindChild(FindChild(doc, "root"), "Updates").children())
      for (const char* name : {"inparts", "file"})
        u.attribute(name).set_value(trickle.Url(PathOf(u.attribute(name).value())).c_str());
  });
  const TPassOutcome failed = TDownloader::PassOutcome(false, true);
  const int before = trickle.Requests();
  RunPass(Driver());
  EXPECT_EQ(trickle.Requests() - before, Driver().listAttempts) << "every attempt at the list ended";
  EXPECT_EQ(State(), failed.StateCode);
  const auto m = Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), failed.Message), m.end());
}

// The attempts at a parts list are counted afresh for every update: an update
// whose parts failed in an earlier pass gets all of them in the next one,
// also right after another update used up its own.
TEST_F(DownloadersTest, EveryUpdateGetsItsOwnPartsListAttempts) {
  TSocketDownloader d(window_, loop_, timing_);
  Prepare(d);

  // Pass 1: update 7's first part cannot be had; its retries run out.
  const tools::PublishResult first = Publish(7, 300, 100);
  pugi::xml_document list;
  ParseXml(list, ReadAll(first.PartsListPath));
  const std::string badPart = PathOf(PartNodes(list).at(0).attribute("file").value());
  server_.Set(badPart, 404, "gone");
  RunSocketPass(d);
  EXPECT_GE(server_.Count(badPart), 3);
  EXPECT_EQ(State(), TDownloader::PassOutcome(false, true).StateCode);

  // Pass 2: update 6 and then update 7, neither of whose parts lists loads.
  const tools::PublishResult six = Publish(6, 300, 100);
  const tools::PublishResult seven = Publish(7, 300, 100);  // listed after 6 now
  pugi::xml_document manifest;
  ParseXml(manifest, ReadAll(seven.ManifestPath));
  std::vector<std::string> order, lists;
  for (pugi::xml_node u : FindChild(FindChild(manifest, "root"), "Updates").children()) {
    order.push_back(u.attribute("id").value());
    lists.push_back(PathOf(u.attribute("inparts").value()));
  }
  ASSERT_EQ(order, (std::vector<std::string>{"6", "7"}));
  for (const std::string& path : lists) server_.Set(path, 404, "gone");
  const int before6 = server_.Count(lists[0]);
  const int before7 = server_.Count(lists[1]);
  RunSocketPass(d);
  EXPECT_EQ(server_.Count(lists[0]) - before6, 4);
  EXPECT_EQ(server_.Count(lists[1]) - before7, 4);
  (void)six;
}

// Part sizes are the server's word, any 64-bit value: the progress sums stick
// at the ends of the range as the update's total does, and the update is
// still put together (sizes serve the progress only).
TEST_P(DriverTest, ExtremePartSizesSaturateTheProgress) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const tools::PublishResult published = Publish(17, 3000, 1000);
  struct Case {
    std::vector<std::int64_t> sizes;
    std::int64_t total;
  } cases[] = {
      {{kMax, kMax, kMax}, kMax},
      {{kMin, kMin, 7}, kMin + 7},
      {{kMax, 1, kMin}, -1},
  };
  for (const Case& c : cases) {
    Republish(published.PartsListPath, [&](pugi::xml_document& doc) {
      const auto parts = PartNodes(doc);
      ASSERT_EQ(parts.size(), c.sizes.size());
      for (std::size_t i = 0; i < parts.size(); ++i)
        parts[i].attribute("size").set_value(std::to_string(c.sizes[i]).c_str());
    });
    SCOPED_TRACE(c.total);
    std::filesystem::remove(locations_.UpgradesFolder + "base_17.dat");
    std::filesystem::remove(locations_.UpgradesFolder + "base_17.dat.md5");
    StopRequested = false;
    lastProgress_ = {};
    RunPass(Driver());
    EXPECT_EQ(lastProgress_.TotalBytes, c.total);
    EXPECT_EQ(lastProgress_.DoneBytes, c.total);
    EXPECT_EQ(TMd5::Of(ReadAll(locations_.UpgradesFolder + "base_17.dat")), TMd5::Of(source_));
  }
}

// A server that closes every connection without a byte gives no status: the
// manifest is asked for again after a pause, a bounded number of times, and
// then the pass ends as with a server that cannot be reached, and records so.
TEST_F(DownloadersTest, ManifestWithoutAnyAnswerIsAskedForABoundedNumberOfTimes) {
  server_.SetBehaviour(nxr::test::TestHttpServer::Behaviour::CloseAtOnce);
  TSocketDownloader d(window_, loop_, timing_);
  Prepare(d);
  RunSocketPass(d);
  EXPECT_EQ(server_.Connections(), 1 + timing_.ManifestRetryLimit);
  EXPECT_EQ(Messages(), (std::vector<std::uint32_t>{WM_UPD_STARTED, WM_UPD_ERROR_ICON,
                                                    WM_UPD_NO_CONNECTION}));
  EXPECT_EQ(State(), kStateNoServer);
}

// A pass that the program's stop ends (a service or tray that stops sets the
// cancel flag and ends its worker; no Stop or Abort with its report comes)
// records itself as cancelled, so that no "in progress" stays in the record.
TEST_P(DriverTest, APassEndedByTheProgramsStopIsRecordedAsCancelled) {
  const tools::PublishResult published = Publish(17, 3000, 1000);
  // The second part never ends: the pass is in the middle of it when stopped.
  pugi::xml_document list;
  ParseXml(list, ReadAll(published.PartsListPath));
  const std::string stalled = PathOf(PartNodes(list).at(1).attribute("file").value());
  server_.SetStream(stalled, {"HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n", "x", 100ms, 300, ""});
  const int before = server_.Count(stalled);
  StopPassWhen([&] { return server_.Count(stalled) > before; });
  EXPECT_EQ(State(), kStateCancelled);
  std::string why;
  const auto record = ReadPassRecord(PassRecordPathFor(locations_.DownloadStateFile), why);
  ASSERT_TRUE(record) << why;
  EXPECT_EQ(record->State, kStateCancelled);
}

// Start while busy does nothing; Abort(true) reports once, also while idle;
// both may come from another thread and are handed over to the loop.
TEST_F(DownloadersTest, HttpDownloaderStartAndAbortFromTheWorkerThread) {
  server_.SetBehaviour(nxr::test::TestHttpServer::Behaviour::NeverAnswer);
  Publish(17, 100, 100);
  TSocketDownloader d(window_, loop_, timing_);
  Prepare(d);
  std::thread([&] {
    d.Start();
    // Busy from the call on, before the loop has taken the pass up.
    EXPECT_TRUE(d.IsBusy());
    d.Start();
  }).join();
  ASSERT_TRUE(loop_.RunUntil([&] { return server_.Count("cvupd_2025.xml") == 1; }, kBound));
  EXPECT_TRUE(d.IsBusy());
  std::thread([&] {
    d.Abort(true);
    d.Abort(true);
  }).join();
  ASSERT_TRUE(loop_.RunUntil([&] { return !d.IsBusy(); }, kBound));
  bool flushed = false;
  loop_.Post([&] { flushed = true; });
  ASSERT_TRUE(loop_.RunUntil([&] { return flushed; }, kBound));
  EXPECT_EQ(Messages(), (std::vector<std::uint32_t>{WM_UPD_STARTED, WM_UPD_CANCELLED}));
  EXPECT_EQ(State(), kStateCancelled);
}

// A cancel whose wake-up signal came before the pause began ends the pause
// at once instead of after its full length.
TEST_F(DownloadersTest, PauseAfterACancelReturnsAtOnce) {
  TDownloadTiming slow;
  slow.Pause = std::chrono::hours(1);
  TXmlDownloader d(window_, loop_, slow);
  Prepare(d);
  StopRequested = true;
  WakeEvent.Set();  // and then reset by the pause itself
  d.Pause();
  EXPECT_FALSE(d.WaitForUpdateFile("base_17.dat", "00000000000000000000000000000000"));
}

// When the assembly fails and the assembled file then appears with the right
// digest, the update counts as in place: the pass ends with state 2.
TEST_P(DriverTest, AssembledFileThatAppearsDuringTheWaitCountsAsInPlace) {
  const tools::PublishResult published = Publish(17, 3000, 1000);
  // A parts list without parts: nothing to assemble, so the wait follows.
  server_.Set("/upload/update/parts/17/upd_17.xml", 200,
              "<?xml version=\"1.0\"?><root><update/></root>");
  const int listRequests = server_.Count("upd_17.xml");
  bool written = false;
  // Put the file there once the update is underway (its old file deleted).
  RunPass(Driver(), [&] {
    if (!written && server_.Count("upd_17.xml") > listRequests) {
      WriteAll(locations_.UpgradesFolder + "base_17.dat", source_);
      written = true;
    }
  });
  EXPECT_EQ(MessagesBut(WM_UPD_PROGRESS), Driver().allInPlace);
  EXPECT_TRUE(written);
  EXPECT_EQ(State(), kStateAllInPlace);
  (void)published;
}

// ------------------------------------------------------------ signed sites

// One attack on a signed site: what is served instead of the publication,
// and what the pass must make of it.
struct Attack {
  const char* name;
  std::function<void(class SignedPassTest&)> apply;
  int state;  // the download state the pass ends with
};

class SignedPassTest : public DownloadersTest, public ::testing::WithParamInterface<std::tuple<int, TDriverCase>> {
 public:
  static constexpr std::int64_t kDay = 86400;

  tools::TSigningKey key = tools::TSigningKey::Generate();
  tools::TSigningKey other = tools::TSigningKey::Generate();
  tools::PublishResult published;
  TTrustKeys keys;

  void SetUp() override {
    DownloadersTest::SetUp();
    signWith_ = dir_.Folder("keys") + "site.key";
    key.Save(signWith_);
    keys.Add(key.Public());
    published = Publish(17, 3000, 1000);
    locations_.TrustStateFile = dir_.Folder("state") + "updtrust.dat";
  }
  void UseKeys(const TTrustKeys& k) {
    locations_.TrustKeys.clear();
    for (const auto& key : k.Keys()) locations_.TrustKeys += key.Base64() + ",";
  }
  std::string Served(const std::string& path) { return ReadAll(dir_.Folder("www") + path.substr(1)); }
  static constexpr const char* kManifest = "/upload/update/xml/cvupd_2025.xml";
  static constexpr const char* kList = "/upload/update/parts/17/upd_17.xml";
  static constexpr const char* kPart = "/upload/update/parts/17/upd_17_g1_00002.xml";
  // A signature document over the served manifest (or `manifest`).
  void ServeSignature(const tools::TSigningKey& by, std::uint64_t sequence, std::int64_t expires,
                      std::string manifest = {}) {
    if (manifest.empty()) manifest = Served(kManifest);
    TSignedManifest sig;
    sig.Site = "updates";
    sig.Sequence = sequence;
    sig.Issued = Now() - 60;
    sig.Expires = expires;
    sig.ManifestSize = static_cast<std::int64_t>(manifest.size());
    sig.ManifestHash = TContentHash::Of(manifest);
    sig.Signatures.push_back(by.Sign(sig.SignedText()));
    server_.Set(std::string(kManifest) + ".sig", 200, sig.Document());
  }
  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  bool InPlace() { return Exists(locations_.UpgradesFolder + "base_17.dat"); }
  bool ErrorIcon() {
    for (std::uint32_t m : Messages())
      if (m == WM_UPD_ERROR_ICON) return true;
    return false;
  }
};

// A row's name in the test's name, from what the row shows: its words, each
// begun with a capital, without anything else ("a part replaced" gives
// "APartReplaced").
std::string RowName(std::string_view text) {
  std::string name;
  bool capital = true;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) {
      capital = true;
      continue;
    }
    name += capital && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    capital = false;
  }
  return name;
}

const Attack kAttacks[] = {
    {"none: the site as published", [](SignedPassTest&) {}, kStateAllInPlace},
    {"the manifest replaced",
     [](SignedPassTest& t) {
       std::string m = t.Served(SignedPassTest::kManifest);
       m.replace(m.find("state=\"0\""), 9, "state=\"0\" ");
       t.server_.Set(SignedPassTest::kManifest, 200, m);
     },
     kStateMismatch},
    {"a parts list replaced, its digests with it",
     [](SignedPassTest& t) {
       t.Republish(t.published.PartsListPath, [](pugi::xml_document& doc) {
         FindChild(FindChild(doc, "root"), "update").remove_child(FindChild(FindChild(doc, "root"), "update").last_child());
       });
     },
     kStateMismatch},
    {"a part replaced",
     [](SignedPassTest& t) { t.server_.Set(SignedPassTest::kPart, 200, CanonicalPart("QUFB")); },
     kStateMismatch},
    {"a part longer than its signed size (endless data)",
     [](SignedPassTest& t) {
       t.server_.Set(SignedPassTest::kPart, 200, t.Served(SignedPassTest::kPart) + std::string(100000, ' '));
     },
     kStateMismatch},
    {"mix and match: a parts list of another publication",
     [](SignedPassTest& t) {
       const std::string old = t.Served(SignedPassTest::kList);
       t.Publish(17, 3000, 1000);  // a new generation: new parts, new list
       t.server_.Set(SignedPassTest::kList, 200, old);
     },
     kStateMismatch},
    {"a whole site of another key",
     [](SignedPassTest& t) { t.ServeSignature(t.other, 2, SignedPassTest::Now() + SignedPassTest::kDay); },
     kStateUnknownKey},
    {"no signature document (an unsigned site)",
     [](SignedPassTest& t) { t.server_.Set(std::string(SignedPassTest::kManifest) + ".sig", 404, ""); },
     kStateUnsigned},
    {"a truncated signature document",
     [](SignedPassTest& t) {
       const std::string sig = t.Served(std::string(SignedPassTest::kManifest) + ".sig");
       t.server_.Set(std::string(SignedPassTest::kManifest) + ".sig", 200, sig.substr(0, sig.size() - 20));
     },
     kStateUnsigned},
    {"a broken signature",
     [](SignedPassTest& t) {
       std::string sig = t.Served(std::string(SignedPassTest::kManifest) + ".sig");
       sig[sig.size() - 10] = sig[sig.size() - 10] == 'A' ? 'B' : 'A';
       t.server_.Set(std::string(SignedPassTest::kManifest) + ".sig", 200, sig);
     },
     kStateBadSignature},
    {"rollback: an older publication replayed",
     [](SignedPassTest& t) {
       TTrustState s;
       s.Sequence = 5;
       WriteTrustState(t.locations_.TrustStateFile, s);
     },
     kStateRollback},
    {"indefinite freeze: an expired signature",
     [](SignedPassTest& t) { t.ServeSignature(t.key, 2, SignedPassTest::Now() - 60); },
     kStateExpired},
    {"rotation: the new key while both are configured",
     [](SignedPassTest& t) {
       t.keys.Add(t.other.Public());
       t.ServeSignature(t.other, 2, SignedPassTest::Now() + SignedPassTest::kDay);
     },
     kStateAllInPlace},
    {"rotation: the old key once it is removed",
     [](SignedPassTest& t) {
       TTrustKeys only;
       only.Add(t.other.Public());
       t.keys = only;
     },
     kStateUnknownKey},
    {"keys that cannot be read",
     [](SignedPassTest& t) {
       t.keys = TTrustKeys();
       t.locations_.TrustKeys = "not-a-key";
     },
     kStateUnknownKey},
};

TEST_P(SignedPassTest, EachAttackHasItsOwnOutcomeAndNothingUntrustedIsKept) {
  const auto& [attack, driver] = GetParam();
  const Attack& a = kAttacks[attack];
  SCOPED_TRACE(std::string(a.name) + ", " + driver.name);
  a.apply(*this);
  if (!keys.Empty()) UseKeys(keys);
  RunPass(driver);
  EXPECT_EQ(State(), a.state);
  EXPECT_EQ(InPlace(), a.state == kStateAllInPlace);
  EXPECT_EQ(ErrorIcon(), a.state != kStateAllInPlace);
  if (a.state == kStateAllInPlace) {
    EXPECT_EQ(ReadAll(locations_.UpgradesFolder + "base_17.dat"), source_);
    std::string why;
    const auto stored = ReadTrustState(locations_.TrustStateFile, why);
    ASSERT_TRUE(stored) << why;
    EXPECT_GE(stored->Sequence, 1u) << "the accepted sequence number is kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, SignedPassTest,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kAttacks))),
                                            ::testing::ValuesIn(kDrivers)),
                         [](const ::testing::TestParamInfo<std::tuple<int, TDriverCase>>& info) {
                           std::string driver = std::get<1>(info.param).name;
                           for (char& c : driver) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                           return RowName(kAttacks[std::get<0>(info.param)].name) + "_" + driver;
                         });

// Without keys a signed site is used as it comes (the documents' extra
// attributes and the signature document change nothing), and the log says
// that the site went unchecked.
TEST_P(DriverTest, WithoutKeysASignedSiteIsUsedAsBefore) {
  signWith_ = dir_.Folder("keys") + "site.key";
  tools::TSigningKey::Generate().Save(signWith_);
  Publish(17, 3000, 1000);
  testing::internal::CaptureStderr();
  RunPass(Driver());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(State(), kStateAllInPlace);
  EXPECT_EQ(ReadAll(locations_.UpgradesFolder + "base_17.dat"), source_);
  EXPECT_NE(log.find("not checked"), std::string::npos) << log;
  EXPECT_EQ(server_.Count(".sig"), 0) << "an agent without keys asks for no signature";
}

}  // namespace
}  // namespace nxr::engine::test
