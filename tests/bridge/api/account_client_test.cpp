#include "bridge/api/account_client.h"

#include <gtest/gtest.h>

namespace corvane::bridge::api {
namespace {

TEST(OutputAdmissionTest, ReleasesExactlyOnce) {
  int released = 0;
  auto count = [&] { ++released; };
  {
    OutputAdmission a(count);
    a.Release();
    a.Release();
  }
  EXPECT_EQ(released, 1);  // explicit release, destructor does nothing more

  released = 0;
  { OutputAdmission a(count); }
  EXPECT_EQ(released, 1);  // destructor releases a forgotten admission

  released = 0;
  {
    OutputAdmission a(count);
    OutputAdmission b(std::move(a));
    OutputAdmission c;
    c = std::move(b);
    EXPECT_EQ(released, 0);  // moving hands the duty over
  }
  EXPECT_EQ(released, 1);

  released = 0;
  int other = 0;
  {
    OutputAdmission a(count);
    a = OutputAdmission([&] { ++other; });  // the replaced admission is released
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(other, 1);
}

}  // namespace
}  // namespace corvane::bridge::api
