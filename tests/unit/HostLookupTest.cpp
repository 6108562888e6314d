/*
 * ResolveHostAddress gives dotted IPv4 text for a host name or an address literal, and returns
 * false for a reserved .invalid name or empty text.
 */
#include <gtest/gtest.h>

#include "platform/HostLookup.h"

namespace ferrolin {
namespace {

TEST(HostLookupTest, ResolveHostAddressGivesDottedText) {
  std::string address;
  ASSERT_TRUE(ResolveHostAddress("localhost", address));
  EXPECT_EQ(address, "127.0.0.1");
  ASSERT_TRUE(ResolveHostAddress("10.1.2.3", address));
  EXPECT_EQ(address, "10.1.2.3");
  EXPECT_FALSE(ResolveHostAddress("no.such.host.invalid", address));
  EXPECT_FALSE(ResolveHostAddress("", address));
}

}  // namespace
}  // namespace ferrolin
