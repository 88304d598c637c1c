// The handlers handed to WebView2: COM objects made from lambdas. WebView2 keeps them
// by reference count and may ask them for other interfaces; a count or a cast gone wrong
// would crash the program far from here, so the COM contract is checked on its own.
#include "webview/webview2/com_callback.h"

#include "WebView2.h"

#include <gtest/gtest.h>

#include <memory>

namespace molavestra::webview::webview2 {
namespace {

TEST(ComCallback, InvokesTheLambdaAndKeepsTheComContract) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  HRESULT seen = S_OK;
  ICoreWebView2Environment* seen_environment = reinterpret_cast<ICoreWebView2Environment*>(1);
  auto handler = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&, kept = std::move(alive)](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        seen = result;
        seen_environment = environment;
        return E_ABORT;
      });

  EXPECT_EQ(handler->Invoke(E_ACCESSDENIED, nullptr), E_ABORT) << "the lambda's result goes back to WebView2";
  EXPECT_EQ(seen, E_ACCESSDENIED);
  EXPECT_EQ(seen_environment, nullptr);

  // Its own interface and IUnknown, each counted; nothing else.
  void* as_self = nullptr;
  ASSERT_EQ(handler->QueryInterface(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, &as_self), S_OK);
  EXPECT_EQ(as_self, handler.Get());
  void* as_unknown = nullptr;
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, &as_unknown), S_OK);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2WebMessageReceivedEventHandler, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // Two references taken above, one held by the test: the last Release frees the
  // handler and what its lambda kept.
  EXPECT_EQ(static_cast<IUnknown*>(as_self)->Release(), 2u);
  EXPECT_EQ(static_cast<IUnknown*>(as_unknown)->Release(), 1u);
  EXPECT_FALSE(watch.expired());
  handler.Reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace molavestra::webview::webview2
