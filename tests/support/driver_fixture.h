// Fixture for tests of the loaded driver: a fresh bench per test (SD card of
// 64 MiB in memory unless the test says otherwise), the driver loaded through
// its entry point, and at the end of every test the check that the bench saw
// no protocol violation and that every request completed.
#ifndef TESTS_SUPPORT_DRIVER_FIXTURE_H
#define TESTS_SUPPORT_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "driver/miniport/adapter.h"
#include "sim/bench.h"

namespace sdtest {

class LoadedDriver : public ::testing::Test {
 protected:
  // Override to change the bench before the driver loads.
  virtual sim::BenchOptions Options() { return {}; }

  void SetUp() override {
    bench = std::make_unique<sim::Bench>(Options());
    ASSERT_EQ(bench->Load(), 0u) << bench->violations.Describe();
  }

  void TearDown() override {
    if (!bench) return;  // SetUp failed and said why
    bench->port.CheckAllCompleted();
    EXPECT_TRUE(bench->violations.Empty()) << bench->violations.Describe();
  }

  // The driver's adapter context, as the port driver holds it.
  PADAPTER_EXTENSION Adapter() { return static_cast<PADAPTER_EXTENSION>(bench->Extension()); }

  std::unique_ptr<sim::Bench> bench;
};

}  // namespace sdtest

#endif  // TESTS_SUPPORT_DRIVER_FIXTURE_H
