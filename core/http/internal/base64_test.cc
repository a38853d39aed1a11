/*
 * Compares the chunk encoder with the core encoder at every length from 0 to 699 bytes and on one
 * full chunk of 32768 bytes.
 */
#include "core/http/internal/base64.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace brindlex::http::internal {
namespace {

TEST(Base64Test, MatchesTheCoreEncoder) {
  std::string bytes;
  for (int i = 0; i < 700; ++i) {
    EXPECT_EQ(Base64(bytes), encoding::Base64Encode(bytes)) << bytes.size();
    bytes.push_back(static_cast<char>(i * 37));
  }
  std::string chunk(32768, '\xff');
  EXPECT_EQ(Base64(chunk), encoding::Base64Encode(chunk));
}

}  // namespace
}  // namespace brindlex::http::internal
