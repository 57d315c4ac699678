#include "e2ee/client/client.h"

#include <gtest/gtest.h>

namespace corvane::e2ee::client {
namespace {

TEST(E2EEClientTest, HooksConfigurationAndTheMissingConnection) {
  auto store = newFreshInMemoryDeviceStore(SystemRandom());
  ASSERT_TRUE(store.ok());
  Client c(store->get(), core::Logger());
  EXPECT_EQ(c.Store(), store->get());
  EXPECT_EQ(c.LoginPayload().error().Text(), "no payload hook installed");
  EXPECT_EQ(c.RefreshCAT(core::Context::Background()).Text(), "no CAT refresh hook installed");

  int refreshes = 0;
  c.SetPayloadHook([] {
    pb::ClientPayload p;
    p.set_fbcat("cat");
    return p;
  });
  c.SetCATRefreshHook([&](const core::Context&) {
    ++refreshes;
    return core::Error();
  });
  EXPECT_EQ(c.LoginPayload()->fbcat(), "cat");
  EXPECT_FALSE(c.RefreshCAT(core::Context::Background()));
  EXPECT_EQ(refreshes, 1);

  c.SetMessengerConfig({"ua", "https://b", "wss://w/ws/chat"});
  EXPECT_EQ(c.GetMessengerConfig().WebsocketURL, "wss://w/ws/chat");
  EXPECT_FALSE(c.AutoReconnect());
  c.SetAutoReconnect(true);
  c.SetInitialAutoReconnect(true);
  EXPECT_TRUE(c.AutoReconnect());
  EXPECT_TRUE(c.InitialAutoReconnect());

  for (const char* ok : {"", "http://p:1", "https://u:pw@p:1", "socks5://p:1", "socks5h://p:1"})
    EXPECT_FALSE(c.SetProxyAddress(ok)) << ok;
  EXPECT_EQ(c.ProxyAddress(), "socks5h://p:1");
  for (const char* bad : {"ftp://p", "p:1", "socks4://p:1"}) EXPECT_TRUE(c.SetProxyAddress(bad)) << bad;
  EXPECT_EQ(c.ProxyAddress(), "socks5h://p:1");

  EXPECT_EQ(c.Connect(core::Context::Background()).Text(), "e2ee websocket connection not implemented");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(core::Is(c.Connect(ctx), core::Canceled()));
  EXPECT_FALSE(c.IsConnected());
}

}  // namespace
}  // namespace corvane::e2ee::client
