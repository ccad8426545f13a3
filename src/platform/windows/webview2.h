// The part of Microsoft Edge WebView2's COM interface that the desktop uses, declared from Microsoft's public
// reference. A COM interface is a table of functions in a fixed order: every interface below lists all slots up to
// the last one we call, in the documented order, and names only the ones we call (the others are placeholders that
// keep the order). The runtime is found at run time (webview2_runtime.h), never linked.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

namespace zf::platform::wv2 {

// Names one event subscription. The runtime writes it through a pointer, so its size must stay 8
// bytes.
struct EventRegistrationToken {
  __int64 value;
};

// Passed by value across the COM boundary, so the byte order, alpha first, is fixed: {255, 0, 0,
// 0} is opaque black.
struct Color {
  BYTE A, R, G, B;
};

// The numbers go to the runtime as they are and must not be renumbered.
enum MoveFocusReason { MOVE_FOCUS_PROGRAMMATIC = 0, MOVE_FOCUS_NEXT = 1, MOVE_FOCUS_PREVIOUS = 2 };

// A slot we never call.
#define ZF_WV2_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

// Declared ahead because the handlers below take pointers to interfaces defined after them.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;

// The handler interfaces run the other way: Callback implements them and the runtime calls them.
// Invoke must directly follow IUnknown's three slots, and iid is what Callback::QueryInterface
// answers to.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  static constexpr GUID iid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* env) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID iid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  // On failure the controller may be null, so both arguments need checking, as WebViews::attach
  // does.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  static constexpr GUID iid = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
  // The result is JSON text: a script that yields the string abc gives it with its double quotes.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_json) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr GUID iid = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  // The id identifies the added script for removal, but the removing method is only a placeholder
  // slot below.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

// Unlike the completion handlers, which answer one request, this one is invoked for every message
// the page posts.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr GUID iid = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// Both getters return strings allocated for the caller, who frees them with CoTaskMemFree.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr GUID iid = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
};

// The runtime's table goes on after this method. Leaving out the tail is harmless, because it
// shifts none of the slots before it.
struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID iid = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Getters and setters alternate, so each unused getter still needs its slot. Counting IUnknown's
// as 0 to 2, put_AreDevToolsEnabled is slot 12; dropping one line above it would silently call a
// different function.
struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID iid = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  ZF_WV2_SLOT(get_IsScriptEnabled);
  ZF_WV2_SLOT(put_IsScriptEnabled);
  ZF_WV2_SLOT(get_IsWebMessageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) = 0;
  ZF_WV2_SLOT(get_AreDefaultScriptDialogsEnabled);
  ZF_WV2_SLOT(put_AreDefaultScriptDialogsEnabled);
  ZF_WV2_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) = 0;
  ZF_WV2_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) = 0;
  ZF_WV2_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) = 0;
  ZF_WV2_SLOT(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) = 0;
  ZF_WV2_SLOT(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) = 0;
};

// The page side of a view, obtained from the controller. The compiler cannot check the order
// against the runtime, so a slot may be given a real signature but never moved or removed.
struct ICoreWebView2 : IUnknown {
  static constexpr GUID iid = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  ZF_WV2_SLOT(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  ZF_WV2_SLOT(NavigateToString);
  ZF_WV2_SLOT(add_NavigationStarting);
  ZF_WV2_SLOT(remove_NavigationStarting);
  ZF_WV2_SLOT(add_ContentLoading);
  ZF_WV2_SLOT(remove_ContentLoading);
  ZF_WV2_SLOT(add_SourceChanged);
  ZF_WV2_SLOT(remove_SourceChanged);
  ZF_WV2_SLOT(add_HistoryChanged);
  ZF_WV2_SLOT(remove_HistoryChanged);
  ZF_WV2_SLOT(add_NavigationCompleted);
  ZF_WV2_SLOT(remove_NavigationCompleted);
  ZF_WV2_SLOT(add_FrameNavigationStarting);
  ZF_WV2_SLOT(remove_FrameNavigationStarting);
  ZF_WV2_SLOT(add_FrameNavigationCompleted);
  ZF_WV2_SLOT(remove_FrameNavigationCompleted);
  ZF_WV2_SLOT(add_ScriptDialogOpening);
  ZF_WV2_SLOT(remove_ScriptDialogOpening);
  ZF_WV2_SLOT(add_PermissionRequested);
  ZF_WV2_SLOT(remove_PermissionRequested);
  ZF_WV2_SLOT(add_ProcessFailed);
  ZF_WV2_SLOT(remove_ProcessFailed);
  // The script runs in documents created after it is added, before their own scripts, so it has to
  // be added before the navigation it is meant for.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  ZF_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  ZF_WV2_SLOT(CapturePreview);
  ZF_WV2_SLOT(Reload);
  // The text must be valid JSON; the page receives the parsed value in its message event.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  ZF_WV2_SLOT(PostWebMessageAsString);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
};

// The window side of a view: size, visibility, focus and closing. This list must reach the
// interface's true end, because ICoreWebView2Controller2 continues the same table:
// get_CoreWebView2 is slot 25 and the derived interface starts at 26.
struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID iid = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  ZF_WV2_SLOT(get_IsVisible);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  ZF_WV2_SLOT(get_Bounds);
  // The rectangle is in the parent window's client coordinates, which is why GetClientRect's
  // result fits directly.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  ZF_WV2_SLOT(get_ZoomFactor);
  ZF_WV2_SLOT(put_ZoomFactor);
  ZF_WV2_SLOT(add_ZoomFactorChanged);
  ZF_WV2_SLOT(remove_ZoomFactorChanged);
  ZF_WV2_SLOT(SetBoundsAndZoomFactor);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  ZF_WV2_SLOT(add_MoveFocusRequested);
  ZF_WV2_SLOT(remove_MoveFocusRequested);
  ZF_WV2_SLOT(add_GotFocus);
  ZF_WV2_SLOT(remove_GotFocus);
  ZF_WV2_SLOT(add_LostFocus);
  ZF_WV2_SLOT(remove_LostFocus);
  ZF_WV2_SLOT(add_AcceleratorKeyPressed);
  ZF_WV2_SLOT(remove_AcceleratorKeyPressed);
  ZF_WV2_SLOT(get_ParentWindow);
  ZF_WV2_SLOT(put_ParentWindow);
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Adds the background colour shown before the page paints.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  // Com::as passes this id to QueryInterface to learn whether the runtime offers the interface.
  static constexpr GUID iid = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  ZF_WV2_SLOT(get_DefaultBackgroundColor);
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color colour) = 0;
};

#undef ZF_WV2_SLOT

// An owning COM pointer.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes a reference of its own.
  explicit Com(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // Delegates to the pointer constructor, so a copy adds a reference; the move below takes over
  // the existing one and leaves the count alone.
  Com(const Com& o) : Com(o.p_) {}
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The parameter is already a copy or a moved value. After the swap it holds the old pointer and
  // releases it on return, which also makes self-assignment work.
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    // p_ is null before Release runs, so code reached from the release does not see a dying
    // pointer.
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: drops what is held.
  T** put() {
    // The callee overwrites the pointer without releasing it, so the old one must go first. What
    // it writes already carries a reference, and none is added here.
    reset();
    return &p_;
  }
  template <class U>
  Com<U> as() const {
    Com<U> out;
    // QueryInterface adds the reference that out then owns; when the interface is missing, out
    // stays empty, so callers test the result.
    if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A completion or event handler around a function; made with one reference, which the maker gives up after handing
// it to the runtime (the runtime keeps its own).
template <class I, class... A>
class Callback final : public I {
 public:
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Answers only to IUnknown and the one interface it implements.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid)) {
      *out = static_cast<I*>(this);
      // Each pointer handed out counts as a reference that its receiver must release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists after delete this.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // An empty function counts as handled and returns S_OK.
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_ ? fn_(a...) : S_OK; }

 private:
  // Starts at 1 for the maker; atomic, so the count holds whichever thread adds or drops a
  // reference.
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A...)> fn_;
};

// Hands a new handler to call(handler) and drops the maker's reference.
template <class H, class Call>
HRESULT with_handler(H* handler, Call&& call) {
  // If the call did not keep the handler, the Release below deletes it; otherwise the runtime's
  // reference keeps it alive. Either way the caller must not use the pointer afterwards.
  HRESULT hr = call(handler);
  handler->Release();
  return hr;
}

}  // namespace zf::platform::wv2
