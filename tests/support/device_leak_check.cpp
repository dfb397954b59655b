// Every test must free the device memory it allocates: a test that ends with more live device
// blocks than it started with fails, naming what it left. This is the leak check for device
// memory, which lives in mappings of its own that the sanitizers' leak checker does not see.
#include <gtest/gtest.h>
#include <standin/memory.h>

namespace {

class DeviceLeakCheck : public testing::EmptyTestEventListener {
  standin::DeviceUsage before_{};

  void OnTestStart(const testing::TestInfo&) override { before_ = standin::device_usage(); }

  void OnTestEnd(const testing::TestInfo& test) override {
    const standin::DeviceUsage after = standin::device_usage();
    if (after.blocks == before_.blocks && after.bytes == before_.bytes) return;
    // Recorded against the test that just ended, so its binary exits with a failure.
    ADD_FAILURE() << test.test_suite_name() << "." << test.name() << " ends with " << after.blocks
                  << " device blocks (" << after.bytes << " bytes) where it began with "
                  << before_.blocks << " (" << before_.bytes << " bytes): free what it allocates";
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new DeviceLeakCheck);
  return true;
}();

}  // namespace
