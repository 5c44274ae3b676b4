#include "common/TSharedMem.h"

#include <gtest/gtest.h>
#include "support/Env.h"

#include <random>
#include <string>

namespace nxr {
namespace {

// Each test runs in a logon session of its own, so that test runs in
// parallel never see each other's blocks.
class TSharedMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = "t" + std::to_string(std::random_device{}());
    test::SetEnv("NXR_SESSION_ID", session_);
#ifdef _WIN32
    // Windows names blocks per logon session, which every test shares.
    name_ += "_" + session_;
#endif
  }
  void TearDown() override { test::UnsetEnv("NXR_SESSION_ID"); }

  // True when no block of that name exists: a new one is then created.
  static bool Absent(const std::string& name) { return TSharedMem(name, 4).Created(); }

  std::string session_;
  std::string name_ = "CRVNA_VER1_UPD_APP";
};

TEST_F(TSharedMemTest, ProbeWithoutOwnerReadsZeroAndLeavesNothing) {
  EXPECT_EQ(GetRunningInstanceWindow(name_), 0u);
  EXPECT_TRUE(Absent(name_));
}

TEST_F(TSharedMemTest, OwnerIsSeenWhileItLivesAndGoneAfterwards) {
  {
    platform::InstanceWindow window([](std::uint32_t, std::uint32_t, std::int32_t) { return 0; });
    ASSERT_NE(window.Handle(), 0u);
    TSharedMem owner(name_, 4);
    ASSERT_NE(owner.Buffer(), nullptr);
    EXPECT_TRUE(owner.Created());
    EXPECT_EQ(owner.ReadHandle(), 0u);
    owner.WriteHandle(window.Handle());

    EXPECT_EQ(GetRunningInstanceWindow(name_), window.Handle());
    TSharedMem second(name_, 4);
    EXPECT_FALSE(second.Created());
    EXPECT_EQ(second.ReadHandle(), window.Handle());
  }
  EXPECT_EQ(GetRunningInstanceWindow(name_), 0u);
  EXPECT_TRUE(Absent(name_));
}

TEST_F(TSharedMemTest, HandleOfAVanishedWindowIsNotReported) {
  TSharedMem owner(name_, 4);
  {
    platform::InstanceWindow window([](std::uint32_t, std::uint32_t, std::int32_t) { return 0; });
    owner.WriteHandle(window.Handle());
  }
  EXPECT_NE(owner.ReadHandle(), 0u);
  EXPECT_EQ(GetRunningInstanceWindow(name_), 0u);
}

#ifndef _WIN32  // Linux sessions come from the environment; Windows has its own.
TEST_F(TSharedMemTest, AnotherSessionDoesNotSeeTheOwner) {
  platform::InstanceWindow window([](std::uint32_t, std::uint32_t, std::int32_t) { return 0; });
  TSharedMem owner(name_, 4);
  owner.WriteHandle(window.Handle());

  test::SetEnv("NXR_SESSION_ID", session_ + "b");
  EXPECT_EQ(GetRunningInstanceWindow(name_), 0u);
  EXPECT_TRUE(Absent(name_));
  test::SetEnv("NXR_SESSION_ID", session_);
  EXPECT_EQ(GetRunningInstanceWindow(name_), window.Handle());
}
#endif

TEST_F(TSharedMemTest, OtherNamesAreOtherBlocks) {
  TSharedMem agent(name_, 4);
  agent.WriteHandle(0x1234);
  TSharedMem server("CRVNA_VER1_SERVER", 4);
  EXPECT_TRUE(server.Created());
  EXPECT_EQ(server.ReadHandle(), 0u);
}

}  // namespace
}  // namespace nxr
