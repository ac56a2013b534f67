// The engine's tests write and continue resume states under one fixed key.
#include <gtest/gtest.h>

#include "support/test_resume_key.h"

namespace korvel {
namespace {

class TestResumeKey : public ::testing::Environment {
 public:
  void SetUp() override { test::use_test_resume_key(); }
};

[[maybe_unused]] const ::testing::Environment* const kTestResumeKey =
    ::testing::AddGlobalTestEnvironment(new TestResumeKey);

}  // namespace
}  // namespace korvel
