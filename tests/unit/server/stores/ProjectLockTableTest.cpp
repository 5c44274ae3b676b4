/*
 * Tests the project lock table through commands 144 (lock) and 145 (release), with a hand-fired
 * scheduler. Projects are keyed by their exact name, and the holder is stored upper-cased. The
 * first holder's info and value are kept, and a different holder is refused and told who holds the
 * lock. Only the most recently granted lock is tracked. It has one expiry timer, which is
 * restarted on each grant, and release or expiry frees only that lock.
 */
#include "server/stores/ProjectLockTable.h"

#include <gtest/gtest.h>

#include "StoresTestSupport.h"
#include "common/Cp1251.h"
#include "server/stores/ServerStores.h"

namespace nxr::server {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Reply;

// Holds the lock reply payload: the result (1 granted, 0 refused), then the current holder and
// info.
struct LockAnswer {
  std::int32_t result;
  std::string holder;
  std::string info;
};

class LockTest : public ::testing::Test {
 protected:
  LockTest() { locks_.RegisterCommands(table_); }

  // The lock payload is the project, holder, info, then a 32-bit value.
  LockAnswer Lock(const std::string& project, const std::string& holder, const std::string& info,
                  std::int32_t value = 7) {
    ByteStream p;
    WriteString(p, project);
    WriteString(p, holder);
    WriteString(p, info);
    p.WriteI32(value);
    Reply r(Answer(table_, 144, p));
    EXPECT_EQ(r.status, 144);
    EXPECT_EQ(r.session, testing::kSession);
    LockAnswer a{r.Payload().ReadI32(), ReadString(r.Payload()), ReadString(r.Payload())};
    EXPECT_EQ(r.Payload().Remaining(), 0u);
    return a;
  }
  // The defaults show that release frees the tracked lock, whatever its arguments name.
  void Release(const std::string& project = "any", const std::string& holder = "anyone") {
    ByteStream p;
    WriteString(p, project);
    WriteString(p, holder);
    Reply r(Answer(table_, 145, p));
    EXPECT_EQ(r.status, 145);
    EXPECT_EQ(r.Payload().Remaining(), 0u);
  }

  testing::ManualScheduler scheduler_;
  // The expiry is 7,200,000 ms, which is two hours. `scheduler_` is declared first so it exists
  // before the table takes it.
  ProjectLockTable locks_{scheduler_, 7200000ms};
  CommandTable table_;
};

TEST_F(LockTest, HolderIsUpperCasedAndKeysAreExact) {
  struct Step {
    std::string project, holder, info;
    std::int32_t result;
    std::string replyHolder, replyInfo;
  };
  const std::string ivan = Utf8ToCp1251("иван ёж"), IVAN = Utf8ToCp1251("ИВАН ЁЖ");
  const Step steps[] = {
      {"Alpha", "operator", "first", 1, "OPERATOR", "first"},
      {"Alpha", "OPERATOR", "second", 1, "OPERATOR", "first"},  // same holder: granted, first info kept
      {"Alpha", "Oper", "third", 0, "OPERATOR", "first"},       // refused: learns holder and first info
      {"ALPHA", "other", "x", 1, "OTHER", "x"},                 // another project
      {"Beta", ivan, "i", 1, IVAN, "i"},                        // Cyrillic upper-casing
      {"Beta", IVAN, "j", 1, IVAN, "i"},
  };
  for (const auto& s : steps) {
    const LockAnswer a = Lock(s.project, s.holder, s.info);
    EXPECT_EQ(a.result, s.result) << s.project << "/" << s.holder;
    EXPECT_EQ(a.holder, s.replyHolder) << s.project << "/" << s.holder;
    EXPECT_EQ(a.info, s.replyInfo) << s.project << "/" << s.holder;
  }
  // Three entries remain because `Alpha` and `ALPHA` are different keys.
  EXPECT_EQ(locks_.Table().Count(), 3u);
  EXPECT_EQ(locks_.Table().Find("Alpha")->lockValue, 7);
}

TEST_F(LockTest, FirstLockValueAndInfoAreKept) {
  Lock("P", "a", "first", 11);
  Lock("P", "A", "again", 22);
  Lock("P", "b", "refused", 33);
  // The value 11 and info from the first grant survive. Only the holder's case follows the latest
  // grant, `A` against the earlier `a`.
  const TitemBlockedProject* e = locks_.Table().Find("P");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->lockValue, 11);
  EXPECT_EQ(e->lockInfo, "first");
  EXPECT_EQ(e->holder, "A");
}

TEST_F(LockTest, GrantTracksAndRestartsExpiryRefusalChangesNothing) {
  Lock("P", "a", "i");
  const auto first = scheduler_.Latest();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(scheduler_.DueOf(first), 7200000ms);
  EXPECT_EQ(locks_.Tracked().projectKey, "P");
  // The table stores the holder upper-cased, but the tracked lock keeps it as sent.
  EXPECT_EQ(locks_.Tracked().holder, "a");  // as sent

  Lock("P", "b", "i");  // refused
  EXPECT_EQ(scheduler_.Latest(), first);
  EXPECT_EQ(scheduler_.Pending(), 1u);
  EXPECT_EQ(locks_.Tracked().holder, "a");

  Lock("P", "A", "i");  // repeat by the holder: expiry starts afresh
  EXPECT_EQ(scheduler_.Pending(), 1u);
  // The old timer is cancelled and a new one is scheduled, so one is still pending under a new id.
  EXPECT_NE(scheduler_.Latest(), first);
  EXPECT_EQ(locks_.Tracked().holder, "A");
}

TEST_F(LockTest, ReleaseFreesOnlyTheTrackedLock) {
  Lock("P", "a", "i");
  Lock("Q", "b", "i");
  Release("P", "a");  // names P, releases the tracked Q
  EXPECT_NE(locks_.Table().Find("P"), nullptr);
  EXPECT_EQ(locks_.Table().Find("Q"), nullptr);
  EXPECT_EQ(locks_.Tracked().projectKey, "");
  EXPECT_EQ(scheduler_.Pending(), 0u);
  // Q was the tracked lock and was freed, so anyone can now take it.
  EXPECT_EQ(Lock("Q", "c", "i").result, 1);

  // P becomes releasable once a granted request tracks it again.
  EXPECT_EQ(Lock("P", "a", "i").result, 1);
  // P is now the tracked lock again, so a release with default arguments frees it.
  Release();
  EXPECT_EQ(Lock("P", "z", "i").result, 1);
}

TEST_F(LockTest, ReleaseWithNothingTrackedRemovesOnlyTheEmptyKey) {
  // An empty project name is accepted as an ordinary key.
  Lock("", "a", "i");
  Lock("P", "b", "i");
  Release();  // tracked P
  Release();  // nothing tracked: the empty key is released, as the key names it
  EXPECT_EQ(locks_.Table().Count(), 0u);
  Release();  // and once more with an empty table
  EXPECT_EQ(locks_.Table().Count(), 0u);
}

TEST_F(LockTest, ExpiryFreesTheTrackedProjectOnce) {
  Lock("P", "a", "i");
  Lock("Q", "b", "i");
  // Granting Q cancelled P's timer, so the only pending timer is Q's.
  const auto id = scheduler_.Latest();
  scheduler_.Fire(id);
  EXPECT_EQ(locks_.Table().Find("Q"), nullptr);
  EXPECT_NE(locks_.Table().Find("P"), nullptr);
  EXPECT_EQ(locks_.Tracked().projectKey, "");
  EXPECT_EQ(scheduler_.Pending(), 0u);
  EXPECT_EQ(Lock("Q", "new holder", "i").result, 1);
}

TEST_F(LockTest, StaleExpiryDoesNothing) {
  // A timer that was already superseded must not release the newer lock,
  // even if its callback gets to run.
  struct Capturing : testing::ManualScheduler {
    std::vector<std::function<void()>> all;
    // A copy of each callback is kept before it is handed on, so even a cancelled one can be
    // invoked.
    TimerId ScheduleOnce(std::chrono::milliseconds due, std::function<void()> fn) override {
      all.push_back(fn);
      return ManualScheduler::ScheduleOnce(due, std::move(fn));
    }
  } sched;
  ProjectLockTable locks(sched, 1000ms);
  locks.Lock("P", "a", "i", 0);
  // The second grant by the same holder cancels the first timer and schedules a new one.
  locks.Lock("P", "a", "i", 0);
  sched.all.front()();  // the first, cancelled timer
  EXPECT_NE(locks.Table().Find("P"), nullptr);
  // The newer timer is still pending after the stale callback runs.
  EXPECT_TRUE(locks.ExpiryPending());
}

TEST_F(LockTest, WithoutTimerTheLockStaysTrackedUntilRelease) {
  // `ScheduleOnce` now returns 0, which means no timer. The grant still succeeds and the lock
  // stays tracked.
  scheduler_.refuse = true;
  EXPECT_EQ(Lock("P", "a", "i").result, 1);
  EXPECT_FALSE(locks_.ExpiryPending());
  EXPECT_EQ(locks_.Tracked().projectKey, "P");
  Release();
  EXPECT_EQ(locks_.Table().Find("P"), nullptr);
}

TEST_F(LockTest, ShortRequestsFailAndChangeNothing) {
  Lock("P", "a", "i");
  const auto timer = scheduler_.Latest();
  // The lock cases are: empty, project only, three strings with no value, and a value cut to 2
  // bytes. The release cases are empty and project only. So release still reads both strings even
  // though it frees the tracked lock.
  std::vector<ByteStream> lockCases(4), releaseCases(2);
  WriteString(lockCases[1], "Q");
  WriteString(lockCases[2], "Q");
  WriteString(lockCases[2], "b");
  WriteString(lockCases[2], "i");
  WriteString(lockCases[3], "Q");
  WriteString(lockCases[3], "b");
  WriteString(lockCases[3], "i");
  lockCases[3].WriteU16(1);  // value cut short
  WriteString(releaseCases[1], "P");
  for (const auto& c : lockCases) EXPECT_THROW(Answer(table_, 144, c), std::exception);
  for (const auto& c : releaseCases) EXPECT_THROW(Answer(table_, 145, c), std::exception);
  EXPECT_EQ(locks_.Table().Count(), 1u);
  EXPECT_EQ(locks_.Tracked().projectKey, "P");
  // No timer was replaced, and the tracked lock is still P.
  EXPECT_EQ(scheduler_.Latest(), timer);
  EXPECT_EQ(scheduler_.Pending(), 1u);
}

TEST(ServerStores, RegistersItsCommandsAndCancelsExpiryOnDestruction) {
  testing::ManualScheduler scheduler;
  CommandTable table;
  {
    ServerStores stores("", "", scheduler);
    stores.RegisterCommands(table);
    // The stores register these nine command codes and leave the four checked gaps unregistered.
    for (std::uint8_t code : {129, 130, 131, 132, 133, 137, 144, 145, 146})
      EXPECT_NE(table.Find(code), nullptr) << int(code);
    for (std::uint8_t code : {128, 134, 135, 139})
      EXPECT_EQ(table.Find(code), nullptr) << int(code);
    stores.Locks().Lock("P", "a", "i", 0);
    EXPECT_EQ(scheduler.DueOf(scheduler.Latest()), 7200000ms);
  }
  // Destroying the stores cancelled the pending expiry timer.
  EXPECT_EQ(scheduler.Pending(), 0u);

  // A new set of stores starts with every project free.
  ServerStores fresh("", "", scheduler);
  // A new `ServerStores` starts with an empty lock table, so another holder gets P at once.
  EXPECT_EQ(fresh.Locks().Lock("P", "b", "i", 0).granted, true);
}

}  // namespace
}  // namespace nxr::server
