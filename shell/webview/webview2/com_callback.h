#pragma once
// COM event and completion handlers of WebView2 made from C++ callables. WebView2
// calls every handler through an interface of its header with one Invoke method; this
// implements that interface (IUnknown included) around a std::function, so that the
// view's code reads as plain lambdas.

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace molavestra::webview::webview2 {

using Microsoft::WRL::ComPtr;

namespace detail {

// COM objects end through Release, never through a pointer to their interface: the
// interfaces have no virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  Callback(REFIID iid, std::function<HRESULT(Args...)> invoke) : iid_(iid), invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_ ? invoke_(args...) : S_OK; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> references_ = 1;
  IID iid_;
  std::function<HRESULT(Args...)> invoke_;
};
#pragma GCC diagnostic pop

template <class Method>
struct InvokeSignature;
template <class Owner, class... Args>
struct InvokeSignature<HRESULT (STDMETHODCALLTYPE Owner::*)(Args...)> {
  template <class Interface>
  using Implementation = Callback<Interface, Args...>;
};

}  // namespace detail

// A handler of `Interface` (whose IID is `iid`) that runs `invoke` with Invoke's arguments.
template <class Interface, class Invoke>
ComPtr<Interface> callback(REFIID iid, Invoke invoke) {
  using Implementation =
      typename detail::InvokeSignature<decltype(&Interface::Invoke)>::template Implementation<Interface>;
  // Born with one reference, which the ComPtr takes over. (Not Attach: MinGW's ComPtr
  // adds a reference there, unlike Microsoft's, and the handler would never be freed.)
  Interface* made = new Implementation(iid, std::move(invoke));
  ComPtr<Interface> handler(made);
  made->Release();
  return handler;
}

}  // namespace molavestra::webview::webview2
