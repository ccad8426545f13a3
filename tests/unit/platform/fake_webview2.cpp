// A stand-in for the WebView2 runtime's client library, built as EmbeddedBrowserWebView.dll beside the Windows desktop
// test, which lays it out as the runtime installs itself: the desktop finds it as it would find Microsoft's and drives
// it through the same interface declarations. It answers asynchronously on the calling thread, as the runtime does,
// records what the desktop asks of it, and lets the test send a page message to the menu window's web view.
#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/webview2.h"

using namespace zf::platform::wv2;

namespace {

std::mutex g_mu;
std::vector<std::wstring> g_log;
std::deque<std::function<void()>> g_later;
HWND g_pump = nullptr;  // a message window on the desktop's thread that runs g_later
constexpr UINT WM_LATER = WM_APP + 77;

void record(std::wstring line) {
  std::lock_guard l(g_mu);
  g_log.push_back(std::move(line));
}

LRESULT CALLBACK pump_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_LATER) return DefWindowProcW(w, msg, wp, lp);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(g_mu);
      if (g_later.empty()) break;
      fn = std::move(g_later.front());
      g_later.pop_front();
    }
    fn();
  }
  return 0;
}

// Runs fn later on the thread that made the first call (the desktop's window thread).
void later(std::function<void()> fn) {
  {
    std::lock_guard l(g_mu);
    g_later.push_back(std::move(fn));
  }
  PostMessageW(g_pump, WM_LATER, 0, 0);
}

void ensure_pump() {
  if (g_pump) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = pump_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"FakeWebView2Pump";
  RegisterClassW(&wc);
  g_pump = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

std::wstring class_of(HWND w) {
  wchar_t name[128] = {};
  GetClassNameW(w, name, 128);
  return name;
}

LPWSTR co_copy(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  s.copy(out, s.size());
  out[s.size()] = L'\0';
  return out;
}

template <class I, class... More>
class Object : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid) || (IsEqualIID(riid, More::iid) || ...)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // the fakes live as long as the process

 private:
  LONG refs_ = 1;
};

#define NOT_CALLED(n) \
  HRESULT STDMETHODCALLTYPE unused_##n() override { return E_NOTIMPL; }

class Settings final : public Object<ICoreWebView2Settings> {
 public:
  NOT_CALLED(get_IsScriptEnabled)
  NOT_CALLED(put_IsScriptEnabled)
  NOT_CALLED(get_IsWebMessageEnabled)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  NOT_CALLED(get_AreDefaultScriptDialogsEnabled)
  NOT_CALLED(put_AreDefaultScriptDialogsEnabled)
  NOT_CALLED(get_IsStatusBarEnabled)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  NOT_CALLED(get_AreDevToolsEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    record(L"devtools " + std::to_wstring(on));
    return S_OK;
  }
  NOT_CALLED(get_AreDefaultContextMenusEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return S_OK; }
  NOT_CALLED(get_AreHostObjectsAllowed)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) override {
    record(L"host objects " + std::to_wstring(on));
    return S_OK;
  }
  NOT_CALLED(get_IsZoomControlEnabled)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return S_OK; }
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_copy(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = co_copy(json_);
    return S_OK;
  }

 private:
  std::wstring source_, json_;
};

class WebView final : public Object<ICoreWebView2> {
 public:
  explicit WebView(HWND parent) : parent_(parent) {}
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = &settings_;
    settings_.AddRef();
    return S_OK;
  }
  NOT_CALLED(get_Source)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record(L"navigate " + class_of(parent_) + L" " + uri);
    return S_OK;
  }
  NOT_CALLED(NavigateToString)
  NOT_CALLED(add_NavigationStarting)
  NOT_CALLED(remove_NavigationStarting)
  NOT_CALLED(add_ContentLoading)
  NOT_CALLED(remove_ContentLoading)
  NOT_CALLED(add_SourceChanged)
  NOT_CALLED(remove_SourceChanged)
  NOT_CALLED(add_HistoryChanged)
  NOT_CALLED(remove_HistoryChanged)
  NOT_CALLED(add_NavigationCompleted)
  NOT_CALLED(remove_NavigationCompleted)
  NOT_CALLED(add_FrameNavigationStarting)
  NOT_CALLED(remove_FrameNavigationStarting)
  NOT_CALLED(add_FrameNavigationCompleted)
  NOT_CALLED(remove_FrameNavigationCompleted)
  NOT_CALLED(add_ScriptDialogOpening)
  NOT_CALLED(remove_ScriptDialogOpening)
  NOT_CALLED(add_PermissionRequested)
  NOT_CALLED(remove_PermissionRequested)
  NOT_CALLED(add_ProcessFailed)
  NOT_CALLED(remove_ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    record(L"add script " + class_of(parent_) + L" " + script);
    done->AddRef();
    later([done] {
      done->Invoke(S_OK, L"script-1");
      done->Release();
    });
    return S_OK;
  }
  NOT_CALLED(RemoveScriptToExecuteOnDocumentCreated)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    record(L"execute " + class_of(parent_) + L" " + script);
    if (done) {
      done->AddRef();
      later([done] {
        done->Invoke(S_OK, L"null");
        done->Release();
      });
    }
    return S_OK;
  }
  NOT_CALLED(CapturePreview)
  NOT_CALLED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    record(L"post " + class_of(parent_) + L" " + json);
    return S_OK;
  }
  NOT_CALLED(PostWebMessageAsString)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    handler->AddRef();
    handler_ = handler;
    token->value = 1;
    return S_OK;
  }

  // A page message, on the window thread.
  void deliver(const std::wstring& source, const std::wstring& json) {
    if (!handler_) return;
    auto* args = new MessageArgs(source, json);
    handler_->Invoke(this, args);
  }

  HWND parent_;

 private:
  Settings settings_;
  ICoreWebView2WebMessageReceivedEventHandler* handler_ = nullptr;
};

class Controller final : public Object<ICoreWebView2Controller2, ICoreWebView2Controller> {
 public:
  explicit Controller(HWND parent) : view_(parent) {}
  NOT_CALLED(get_IsVisible)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  NOT_CALLED(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record(L"bounds " + class_of(view_.parent_) + L" " + std::to_wstring(r.right - r.left) + L"x" +
           std::to_wstring(r.bottom - r.top));
    return S_OK;
  }
  NOT_CALLED(get_ZoomFactor)
  NOT_CALLED(put_ZoomFactor)
  NOT_CALLED(add_ZoomFactorChanged)
  NOT_CALLED(remove_ZoomFactorChanged)
  NOT_CALLED(SetBoundsAndZoomFactor)
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override { return S_OK; }
  NOT_CALLED(add_MoveFocusRequested)
  NOT_CALLED(remove_MoveFocusRequested)
  NOT_CALLED(add_GotFocus)
  NOT_CALLED(remove_GotFocus)
  NOT_CALLED(add_LostFocus)
  NOT_CALLED(remove_LostFocus)
  NOT_CALLED(add_AcceleratorKeyPressed)
  NOT_CALLED(remove_AcceleratorKeyPressed)
  NOT_CALLED(get_ParentWindow)
  NOT_CALLED(put_ParentWindow)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(L"close " + class_of(view_.parent_));
    closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    *out = &view_;
    view_.AddRef();
    return S_OK;
  }
  NOT_CALLED(get_DefaultBackgroundColor)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    record(L"background " + class_of(view_.parent_) + L" " + std::to_wstring(c.A) + L"," + std::to_wstring(c.R) +
           L"," + std::to_wstring(c.G) + L"," + std::to_wstring(c.B));
    return S_OK;
  }

  WebView view_;
  bool closed_ = false;
};

std::vector<Controller*> g_controllers;  // window thread only

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    auto* c = new Controller(parent);
    g_controllers.push_back(c);
    done->AddRef();
    later([c, done] {
      done->Invoke(S_OK, c);
      done->Release();
    });
    return S_OK;
  }
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data, IUnknown*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  ensure_pump();
  record(L"runtime type " + std::to_wstring(runtime_type) + L" check " + std::to_wstring(check_running_instance));
  record(std::wstring(L"user data ") + (user_data ? user_data : L"<none>"));
  static Environment env;
  done->AddRef();
  later([done] {
    done->Invoke(S_OK, &env);
    done->Release();
  });
  return S_OK;
}

// The i-th line of what the desktop asked, or null past the end. The text stays valid until the next call.
__declspec(dllexport) const wchar_t* fake_webview2_log(int i) {
  static thread_local std::wstring line;
  std::lock_guard l(g_mu);
  if (i < 0 || static_cast<size_t>(i) >= g_log.size()) return nullptr;
  line = g_log[static_cast<size_t>(i)];
  return line.c_str();
}

// A message from the page in the web view of the window of the given class, from the given address.
__declspec(dllexport) void fake_webview2_message(const wchar_t* window_class, const wchar_t* source, const wchar_t* json) {
  std::wstring cls = window_class, src = source, text = json;
  later([cls, src, text] {
    for (Controller* c : g_controllers)
      if (!c->closed_ && class_of(c->view_.parent_) == cls) c->view_.deliver(src, text);
  });
}

}  // extern "C"
