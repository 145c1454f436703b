#include "driver.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "win32.h"

namespace tolvane {
namespace {

// Whatever a step lets escape must come back as a failure with a text the
// user can pass on, never end the run.
TEST(Guarded, TurnsWhatEscapesAStepIntoAFailure) {
  EXPECT_TRUE(guarded([] { return Status(); }).ok());
  EXPECT_EQ(guarded([] { return Status::failure("step's own"); }).error(), "step's own");

  const struct {
    const char* name;
    std::function<Status()> step;
    std::string expected;
  } cases[] = {
      {"out of memory", []() -> Status { throw std::bad_alloc(); },
       systemErrorText(ERROR_NOT_ENOUGH_MEMORY)},
      {"standard exception", []() -> Status { throw std::out_of_range("stoull"); },
       "internal error: stoull"},
      {"anything else", []() -> Status { throw 42; }, "internal error"},
  };
  for (const auto& c : cases) {
    const Status status = guarded(c.step);
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
