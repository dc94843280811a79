// The little of COM the webview window needs without WRL: an owning
// interface pointer, and handler objects whose Invoke runs a lambda. Both are
// single-threaded: they live on the main thread's apartment.
#pragma once

#include <windows.h>
// windows.h first: the COM headers rely on its types.
#include <objbase.h>

#include <utility>

namespace korvel::com {

// Owns one reference to an interface.
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(const Ptr& other) : raw_(other.raw_) {
    if (raw_ != nullptr) raw_->AddRef();
  }
  Ptr(Ptr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Ptr& operator=(Ptr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~Ptr() { reset(); }

  // Takes a reference the caller already holds.
  static Ptr adopt(T* raw) {
    Ptr ptr;
    ptr.raw_ = raw;
    return ptr;
  }
  // Takes a new reference to `raw`.
  static Ptr share(T* raw) {
    if (raw != nullptr) raw->AddRef();
    return adopt(raw);
  }

  void reset() {
    if (T* raw = std::exchange(raw_, nullptr)) raw->Release();
  }
  // For out parameters: drops what it held.
  T** put() {
    reset();
    return &raw_;
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

  // The same object through another of its interfaces; empty when it has none.
  template <typename U>
  Ptr<U> query(REFIID iid) const {
    Ptr<U> other;
    if (raw_ != nullptr) raw_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* raw_ = nullptr;
};

template <typename Interface, const IID& kIid, typename Method, typename Function>
class Handler;

// A handler interface of the SDK (one Invoke) carried out by `Function`.
template <typename Interface, const IID& kIid, typename... Args, typename Function>
class Handler<Interface, kIid, HRESULT (Interface::*)(Args...), Function> final : public Interface {
 public:
  explicit Handler(Function function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  ~Handler() = default;
  Function function_;
  ULONG references_ = 1;
};

// make_handler<ICoreWebView2FooHandler, IID_ICoreWebView2FooHandler>(lambda):
// a handler object with one reference, for the caller to hand over.
template <typename Interface, const IID& kIid, typename Function>
Ptr<Interface> make_handler(Function function) {
  using Object = Handler<Interface, kIid, decltype(&Interface::Invoke), Function>;
  return Ptr<Interface>::adopt(new Object(std::move(function)));
}

// A string the callee allocated with CoTaskMemAlloc, freed when dropped.
class TaskString {
 public:
  TaskString() = default;
  TaskString(const TaskString&) = delete;
  TaskString& operator=(const TaskString&) = delete;
  ~TaskString() { CoTaskMemFree(raw_); }
  LPWSTR* put() {
    CoTaskMemFree(std::exchange(raw_, nullptr));
    return &raw_;
  }
  const wchar_t* get() const { return raw_ != nullptr ? raw_ : L""; }
  bool empty() const { return raw_ == nullptr || *raw_ == L'\0'; }

 private:
  LPWSTR raw_ = nullptr;
};

}  // namespace korvel::com
