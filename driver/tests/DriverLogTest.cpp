/*
 * Exercises registration, trace switches and message formatting of the driver's log against a fake
 * machine that keeps printed text in a vector. Each test builds its own platform and log, so
 * slots, use counts and output start fresh. The handle from registerPackage goes into the later
 * calls, and some tests write to its record directly to reach a state such as a locked package.
 */
#include <gtest/gtest.h>

#include "driver/DriverLog.h"
#include "driver/tests/FakePlatform.h"

namespace plexa::drv::test {
namespace {

TEST(DriverLog, RegistrationCountsUsesAndHasTenSlots) {
  FakePlatform hw;
  DriverLog log(hw);
  LogPackage* a = nullptr;
  LogPackage* b = nullptr;
  ASSERT_EQ(log.registerPackage("CPULib", &a), kStatusSuccess);
  ASSERT_EQ(log.registerPackage("CPULib", &b), kStatusSuccess);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->useCount, 2);
  EXPECT_EQ(log.releasePackage(a), kStatusSuccess);
  EXPECT_EQ(a->useCount, 1) << "still registered";
  EXPECT_EQ(log.registerPackage(nullptr, &a), kStatusNoMoreEntries);

  // One release left CPULib with a use count of 1, so it still holds a slot: nine new names fill
  // the ten and the next one finds none.
  LogPackage* h = nullptr;
  for (int i = 1; i < 10; ++i) ASSERT_EQ(log.registerPackage(("pkg" + std::to_string(i)).c_str(), &h), kStatusSuccess);
  EXPECT_EQ(log.registerPackage("eleventh", &h), kStatusNoMemory);
}

TEST(DriverLog, TraceTypeChecks) {
  FakePlatform hw;
  DriverLog log(hw);
  LogPackage* h = nullptr;
  ASSERT_EQ(log.registerPackage("IOLib", &h), kStatusSuccess);
  EXPECT_EQ(log.setTraceType(h, 0x40, true), kStatusInvalidParameter);
  EXPECT_EQ(log.setTraceType(nullptr, 1, true), kStatusNoMoreEntries);
  // This record never went through registerPackage; the status expected differs from the one for a
  // null handle.
  LogPackage stranger;
  EXPECT_EQ(log.setTraceType(&stranger, 1, true), kStatusInvalidParameter);
  h->options |= DriverLog::kOptionLocked;
  EXPECT_EQ(log.setTraceType(h, 1, true), kStatusInvalidParameter);
}

TEST(DriverLog, PrintsOnlyTheLevelsSwitchedOn) {
  FakePlatform hw;
  DriverLog log(hw);
  LogPackage* h = nullptr;
  ASSERT_EQ(log.registerPackage("PCILib", &h), kStatusSuccess);
  EXPECT_EQ(log.print(h, "PCILib", "ReadPCIConfig", 42, kLogStart, "Bus = %u", 3u), kStatusSuccess);
  EXPECT_TRUE(hw.printed.empty()) << "all levels start off";
  ASSERT_EQ(log.setTraceType(h, kLogEntry | kLogError, true), kStatusSuccess);
  log.print(h, "PCILib", "ReadPCIConfig", 42, kLogStart, "Bus = %u", 3u);
  ASSERT_EQ(hw.printed.size(), 1u);
  EXPECT_EQ(hw.printed[0], "\n -->  Fn:ReadPCIConfig Ln:42 TS:NA Bus = 3");
  log.print(h, "PCILib", "f", 1, kLogDone, "exit");
  EXPECT_EQ(hw.printed.size(), 1u) << "exit and info are off";
  h->headerFormat = 3;
  // The header is a newline, f, 7 and a space, 4 characters; with the 400 characters cut to 255
  // the text is 259 long.
  log.print(h, "PCILib", "f", 7, kLogFailed, "%s", std::string(400, 'x').c_str());
  ASSERT_EQ(hw.printed.size(), 2u);
  EXPECT_EQ(hw.printed[1].substr(0, 4), "\nf7 ");
  EXPECT_EQ(hw.printed[1].size(), 4u + 255u) << "the message is cut at 255 characters";
  EXPECT_EQ(log.print(nullptr, "", "", 0, 1, "x"), kStatusNoMoreEntries);
}

}  // namespace
}  // namespace plexa::drv::test
