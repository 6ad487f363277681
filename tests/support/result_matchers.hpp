#pragma once
// EXPECT_OK / ASSERT_OK for Result values, printing the error on failure, and
// EXPECT_ERROR_TEXT for the exact text of a failure.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/launcher_error.hpp"
#include "core/result.hpp"

namespace quilmora::testing {

inline std::string describe_error(const std::string& error) {
  return error;
}
inline std::string describe_error(const LauncherError& error) {
  return error.display();
}

template <typename R>
::testing::AssertionResult is_ok(const R& result) {
  if (result.has_value()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "failed with: " << describe_error(result.error());
}

template <typename R>
std::string error_text(const R& result) {
  if (result.has_value()) {
    return "<success>";
  }
  return describe_error(result.error());
}

}  // namespace quilmora::testing

#define EXPECT_OK(expr) EXPECT_TRUE(::quilmora::testing::is_ok(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::quilmora::testing::is_ok(expr))
#define EXPECT_ERROR_TEXT(expr, text) EXPECT_EQ(::quilmora::testing::error_text(expr), (text))
