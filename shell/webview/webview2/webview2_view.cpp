/*
 * Builds the WebView2 view of each shell window. view_factory returns a callable that, for each
 * window, makes a Core holding the options, the host and the view's state. It starts the
 * controller asynchronously and wraps the Core in a View, which the window drives for size,
 * visibility, focus and scripts. When the controller arrives, controller_ready installs the page
 * scripts and registers the event handlers, then navigates. Those handlers cover serving embedded
 * pages, the message bridge, frame guards, load tracking, new windows, process-failure recovery,
 * certificates and, when asked, downloads. Handlers keep only weak pointers to the Core, so events
 * after the View is gone do nothing. A failed browser process rebuilds the controller on the same
 * Core through start_view.
 */
#include "webview/webview2/webview2_view.h"

#include "platform/certificate_chain.h"
#include "platform/win32/win32_text.h"
#include "webview/hosted_pages.h"
#include "webview/view_policies.h"
#include "webview/webview2/com_callback.h"

#include <shlwapi.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace molavestra::webview::webview2 {

namespace {

#ifdef MOLAVESTRA_WEBVIEW_DEVTOOLS
// Chosen at build time. controller_ready applies it to the settings of each new view, including
// views rebuilt after a failure.
constexpr bool kDeveloperTools = true;
#else
constexpr bool kDeveloperTools = false;
#endif

using win32::utf8_from_wide;
using win32::wide_from_utf8;

// A string WebView2 hands over, freed once read.
std::string take(LPWSTR text) {
  // A null string, for example from a getter that failed, reads as empty.
  if (!text) return {};
  std::string utf8 = utf8_from_wide(text);
  ::CoTaskMemFree(text);
  return utf8;
}

// The state of one view, shared with the handlers WebView2 holds: a handler that fires
// after the view is gone finds it expired.
struct Core {
  // A copy of the factory's options. Its environment may be replaced after the browser process
  // fails.
  ViewOptions options;
  ViewHost host;
  // Null until the controller-completed handler runs, and null again while start_view rebuilds it.
  // View checks it before each call.
  Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
  Microsoft::WRL::ComPtr<ICoreWebView2> webview;
  // Kept so that a controller made later, whether the first or a rebuilt one, gets the window's
  // last size. It is seeded from the client area at creation.
  RECT bounds{};
  bool visible = true;
  // False until the first NavigationCompleted of the current controller. run_script queues scripts
  // until then.
  bool first_load_done = false;
  // Scripts queued by run_script, run in order after that first completion and then emptied.
  std::vector<std::string> pending_scripts;
  // Reloads after a failed page process since a page last loaded (view_recovery).
  int reloads_without_a_load = 0;
  // Where a view made again after its webview's process ended goes back to.
  std::string resume_address;

  // The address shown now, or empty when no webview exists yet or the getter fails. Handlers use
  // it to tell whether the top page is an embedded one.
  std::string source() const {
    LPWSTR uri = nullptr;
    if (!webview || FAILED(webview->get_Source(&uri))) return {};
    return take(uri);
  }
  // Fire-and-forget: no completion handler is given, so a script's result is never read.
  void execute(const std::string& script) { webview->ExecuteScript(wide_from_utf8(script).c_str(), nullptr); }
  // Answers a posted message, only while the page shown is still an embedded one:
  // answers carry command results, which no other page may read.
  void answer(std::uint64_t id, const BridgeAnswer& answer) {
    // The shown page is checked when the answer is sent, not when the message arrived. A command
    // answer that comes back after the page navigated away is therefore dropped.
    if (!webview || !is_page_of_origin(source(), kHostedPageOrigin)) return;
    webview->PostWebMessageAsJson(wide_from_utf8(posted_answer_json(id, answer)).c_str());
  }
};

void serve_pages(const std::shared_ptr<Core>& shared) {
  // The trailing * makes the filter match every path under the origin, for example the origin
  // followed by index.html.
  const std::wstring filter = wide_from_utf8(std::string(kHostedPageOrigin)) + L"*";
  shared->webview->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token;
  // Every request under the hosted origin, from any resource context, comes here. It is answered
  // from options.pages with a no-store response, or else with a 404.
  shared->webview->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            auto core = weak.lock();
            if (!core) return S_OK;
            Microsoft::WRL::ComPtr<ICoreWebView2WebResourceRequest> request;
            if (FAILED(args->get_Request(&request))) return S_OK;
            LPWSTR uri = nullptr;
            request->get_Uri(&uri);
            const std::optional<std::string> path = hosted_page_path(take(uri), kHostedPageOrigin);
            std::optional<Page> page;
            // A URI with no path under the origin, or a missing page provider, both end in the 404
            // branch.
            if (path && core->options.pages) page = core->options.pages(*path);
            Microsoft::WRL::ComPtr<ICoreWebView2WebResourceResponse> response;
            if (page) {
              // A copy of the page's bytes, released once the response holds it. (Not
              // ComPtr::Attach: MinGW's adds a reference there, and the copy would leak.)
              IStream* body = ::SHCreateMemStream(page->bytes.data(), static_cast<UINT>(page->bytes.size()));
              // no-store keeps the webview from reusing a cached copy of an embedded page.
              const std::wstring headers = L"Content-Type: " + wide_from_utf8(page_content_type(page->mime_type)) +
                                           L"\r\nCache-Control: no-store";
              core->options.environment->CreateWebResourceResponse(body, 200, L"OK", headers.c_str(), &response);
              if (body) body->Release();
              core->host.event("page-served " + *path);
            } else {
              core->options.environment->CreateWebResourceResponse(nullptr, 404, L"Not Found",
                                                                   L"Content-Type: text/plain", &response);
            }
            // A response is set only when one was made.
            if (response) args->put_Response(response.Get());
            return S_OK;
          })
          .Get(),
      &token);
}

void take_messages(const std::shared_ptr<Core>& shared) {
  EventRegistrationToken token;
  // Only the top page's messages come here. Messages from an embedded page are parsed as JSON;
  // messages from other pages are not read, and all of them are routed through
  // route_bridge_message.
  shared->webview->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            auto core = weak.lock();
            if (!core) return S_OK;
            // WebView2 names the sender of each message: only the top document reaches
            // this handler, and only an embedded page is heard (another page's message
            // is not even read, and Core::answer posts it nothing).
            LPWSTR source = nullptr;
            const bool embedded =
                SUCCEEDED(args->get_Source(&source)) && is_page_of_origin(take(source), kHostedPageOrigin);
            // Messages from other pages skip parsing and are routed with id 0 and a BadMessage.
            std::optional<PostedMessage> posted = PostedMessage{0, BadMessage{"not read"}};
            if (embedded) {
              LPWSTR json = nullptr;
              if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
              posted = parse_posted_message(take(json));
              // A message from an embedded page that does not parse gets no answer at all.
              if (!posted) return S_OK;
            }
            const ShellHandlers& handlers = *core->host.handlers;
            const std::uint64_t id = posted->id;
            // The route is one of three outcomes: run a command, open an address, or answer at
            // once.
            BridgeRoute route =
                route_bridge_message(embedded, posted->message, core->host.label, handlers.takes_commands());
            if (auto* command = std::get_if<RunCommand>(&route)) {
              core->host.event(command->event);
              // The completion goes through host.post_to_ui and answers only if the Core still
              // exists. A command that finishes after the window has closed is therefore dropped.
              handlers.run_command(command->name, command->args,
                                   [weak, id, post = core->host.post_to_ui](BridgeAnswer answer) {
                                     post([weak, id, answer = std::move(answer)] {
                                       if (auto answering = weak.lock()) answering->answer(id, answer);
                                     });
                                   });
            } else if (auto* open = std::get_if<OpenAddress>(&route)) {
              if (handlers.open_address) handlers.open_address(open->address);
              // Answered with the JSON null at once, whether or not an open_address handler
              // exists.
              core->answer(id, std::string("null"));
            } else {
              // Core::answer posts nothing to a page that is not an embedded one.
              core->answer(id, std::get<AnswerNow>(route).answer);
            }
            return S_OK;
          })
          .Get(),
      &token);
}

void guard_frames(const std::shared_ptr<Core>& shared) {
  EventRegistrationToken token;
  // Each frame navigation is checked against the top page's current address, and a refused one is
  // cancelled before it starts.
  shared->webview->add_FrameNavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            auto core = weak.lock();
            if (!core) return S_OK;
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri))) return S_OK;
            if (!frame_navigation_allowed(core->source(), take(uri), kHostedPageOrigin)) args->put_Cancel(TRUE);
            return S_OK;
          })
          .Get(),
      &token);
}

void follow_loads(const std::shared_ptr<Core>& shared) {
  EventRegistrationToken token;
  shared->webview->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
            auto core = weak.lock();
            if (!core) return S_OK;
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            // Only a successful load resets the counter that view_recovery reads, so failures
            // between loads keep adding up.
            if (success) core->reloads_without_a_load = 0;
            core->host.event(std::string(success ? "page-loaded " : "page-failed ") + core->host.label + " " +
                             core->source());
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_WebErrorStatus(&status);
            const ShellHandlers* handlers = core->host.handlers;
            const std::string failed = core->source();
            // Cancelled navigations, such as one replaced by a newer Navigate, are not passed to
            // page_failed. Neither are failures of embedded pages, so a replacement page that
            // fails does not ask for yet another replacement.
            if (!success && status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED && handlers &&
                handlers->page_failed && !is_page_of_origin(failed, kHostedPageOrigin)) {
              if (auto instead = handlers->page_failed(core->host.label, failed)) {
                // page_failed returns a path relative to the hosted origin, and that page is
                // loaded in place of the failed one.
                core->webview->Navigate(wide_from_utf8(std::string(kHostedPageOrigin) + *instead).c_str());
              }
            }
            // Scripts asked for before the first page loaded belong to that page.
            if (!std::exchange(core->first_load_done, true)) {
              // The flag is set and the queue emptied before the scripts run, so each queued
              // script runs once, on the first completed load of this controller.
              for (const std::string& script : std::exchange(core->pending_scripts, {})) core->execute(script);
            }
            return S_OK;
          })
          .Get(),
      &token);
}

// The PEM texts WebView2 gives, in DER form; the chain stops at the first unreadable one.
CertificateChain chain_from(ICoreWebView2Certificate* certificate) {
  // The leaf comes first, then the issuers in the order WebView2 lists them. An unreadable leaf
  // gives an empty chain.
  CertificateChain chain;
  LPWSTR pem = nullptr;
  if (FAILED(certificate->ToPemEncoding(&pem))) return chain;
  auto leaf = der_from_pem(take(pem));
  if (!leaf) return chain;
  chain.push_back(std::move(*leaf));
  Microsoft::WRL::ComPtr<ICoreWebView2StringCollection> issuers;
  UINT32 count = 0;
  if (FAILED(certificate->get_PemEncodedIssuerCertificateChain(&issuers)) || !issuers ||
      FAILED(issuers->get_Count(&count)))
    return chain;
  // At most ten issuers are read, so a chain holds at most eleven certificates including the leaf.
  for (UINT32 i = 0; i < count && i < 10; ++i) {
    LPWSTR text = nullptr;
    if (FAILED(issuers->GetValueAtIndex(i, &text))) break;
    auto der = der_from_pem(take(text));
    if (!der) break;
    chain.push_back(std::move(*der));
  }
  return chain;
}

// A server certificate WebView2 refused: the program decides, never the user. Allowed,
// WebView2 keeps it for that host in this profile only; refused, the diagnostic page.
void decide_server_certificates(const std::shared_ptr<Core>& shared) {
  Microsoft::WRL::ComPtr<ICoreWebView2_14> webview14;
  // The event exists only from ICoreWebView2_14 on. Without that interface no handler is
  // registered.
  if (FAILED(shared->webview->QueryInterface(IID_ICoreWebView2_14, reinterpret_cast<void**>(webview14.GetAddressOf()))))
    return;  // an old runtime: such pages stay refused
  EventRegistrationToken token;
  webview14->add_ServerCertificateErrorDetected(
      callback<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
          IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*,
                                         ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) -> HRESULT {
            // Cancel is set first, so every early return below leaves the certificate refused.
            args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
            auto core = weak.lock();
            const ShellHandlers* handlers = core ? core->host.handlers : nullptr;
            if (!handlers || !handlers->server_certificate) return S_OK;
            LPWSTR uri = nullptr;
            Microsoft::WRL::ComPtr<ICoreWebView2Certificate> certificate;
            if (FAILED(args->get_RequestUri(&uri)) || FAILED(args->get_ServerCertificate(&certificate)) || !certificate)
              return S_OK;
            const std::string address = take(uri);
            const std::string host = host_of_address(address);
            // A true decision allows the certificate. On refusal, the decision's error text,
            // flattened to one line, goes to the event log.
            auto decision = handlers->server_certificate(host, chain_from(certificate.Get()));
            if (decision) {
              args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
              core->host.event("tls-allowed " + core->host.label + " " + host);
              return S_OK;
            }
            core->host.event("tls-refused " + core->host.label + " " + address + " " + one_line(decision.error()));
            const std::string diagnostic = std::string(kHostedPageOrigin) + "diagnostic.html";
            // A refusal also replaces the page with the embedded diagnostic page.
            core->webview->Navigate(wide_from_utf8(diagnostic).c_str());
            return S_OK;
          })
          .Get(),
      &token);
}

void handle_downloads(const std::shared_ptr<Core>& shared) {
  Microsoft::WRL::ComPtr<ICoreWebView2_4> webview4;
  // Downloads need ICoreWebView2_4. Without it, an event records that this window cannot download.
  if (FAILED(shared->webview->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(webview4.GetAddressOf())))) {
    shared->host.event("downloads-unavailable " + shared->host.label);
    return;
  }
  EventRegistrationToken token;
  webview4->add_DownloadStarting(
      callback<ICoreWebView2DownloadStartingEventHandler>(
          IID_ICoreWebView2DownloadStartingEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
            auto core = weak.lock();
            const ShellHandlers* handlers = core ? core->host.handlers : nullptr;
            if (!handlers || !handlers->download) return S_OK;
            Microsoft::WRL::ComPtr<ICoreWebView2DownloadOperation> operation;
            if (FAILED(args->get_DownloadOperation(&operation))) return S_OK;
            DownloadEvent requested;
            LPWSTR text = nullptr;
            if (SUCCEEDED(operation->get_Uri(&text))) requested.url = take(text);
            text = nullptr;
            // The webview's proposed path goes into requested.path. The handler's answer, and what
            // requested.path holds afterwards, decide the download.
            if (SUCCEEDED(args->get_ResultFilePath(&text)) && text) {
              requested.path = std::filesystem::path(std::wstring(text));
              ::CoTaskMemFree(text);
            }
            if (!handlers->download(requested) || !requested.path) {
              // Refused: the webview's own choice would be a folder and a name nobody checked.
              args->put_Cancel(TRUE);
              return S_OK;
            }
            // The handler made this file for this download: the webview replaces it (it
            // would replace any file there, which is why the handler never names one).
            args->put_ResultFilePath(requested.path->c_str());
            // Ours from here: no download bubble of the webview's own.
            args->put_Handled(TRUE);

            EventRegistrationToken state_token;
            // A second handler on this operation reports its end. It returns early while the state
            // is in progress, so only end states reach the download handler.
            operation->add_StateChanged(
                callback<ICoreWebView2StateChangedEventHandler>(
                    IID_ICoreWebView2StateChangedEventHandler,
                    [weak, url = requested.url](ICoreWebView2DownloadOperation* sender, IUnknown*) -> HRESULT {
                      auto owner = weak.lock();
                      COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
                      if (!owner || FAILED(sender->get_State(&state)) ||
                          state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
                        return S_OK;
                      }
                      DownloadEvent finished;
                      finished.kind = DownloadEvent::Kind::finished;
                      finished.url = url;
                      // Completed counts as success, and any other end state, such as interrupted,
                      // counts as failure.
                      finished.success = state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
                      LPWSTR mime = nullptr;
                      if (SUCCEEDED(sender->get_MimeType(&mime))) finished.mime_type = take(mime);
                      LPWSTR path = nullptr;
                      if (SUCCEEDED(sender->get_ResultFilePath(&path)) && path) {
                        finished.path = std::filesystem::path(std::wstring(path));
                        ::CoTaskMemFree(path);
                      }
                      // The path is logged when known; the MIME type and the captured URL go only
                      // to the handler.
                      owner->host.event(std::string(finished.success ? "download-finished " : "download-failed ") +
                                        (finished.path ? win32::utf8_from_wide(finished.path->wstring()) : ""));
                      (void)owner->host.handlers->download(finished);
                      return S_OK;
                    })
                    .Get(),
                &state_token);
            return S_OK;
          })
          .Get(),
      &token);
}

// A page asks for a new window: the shell's one rule (view_policies.h), the same as on
// Linux. Never WebView2's own popup, which would have no download handler.
void handle_new_windows(const std::shared_ptr<Core>& shared) {
  EventRegistrationToken token;
  // Every request is marked handled before anything else, so no early return lets a webview popup
  // open.
  shared->webview->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            // Handled without a new window: window.open answers null, nothing opens.
            args->put_Handled(TRUE);
            auto core = weak.lock();
            if (!core) return S_OK;
            LPWSTR text = nullptr;
            if (FAILED(args->get_Uri(&text))) return S_OK;
            const std::string uri = take(text);
            const std::string& label = core->host.label;
            BOOL user_initiated = FALSE;
            // IsUserInitiated stays FALSE if its getter fails, so such a request never opens
            // anything outside.
            args->get_IsUserInitiated(&user_initiated);
            switch (new_window_action(uri, core->host.application_origin, user_initiated != FALSE)) {
              case NewWindowAction::load_here:
                core->host.event("new-window " + label + " here " + uri);
                // load_here reuses this view, so the page keeps this window's handlers and bridge
                // rules.
                core->webview->Navigate(wide_from_utf8(uri).c_str());
                break;
              case NewWindowAction::open_outside:
                core->host.event("new-window " + label + " outside " + uri);
                // An address accepted for opening outside does nothing if the shell has no
                // open_address handler.
                if (core->host.handlers->open_address) core->host.handlers->open_address(uri);
                break;
              case NewWindowAction::refuse:
                core->host.event("new-window " + label + " refused " + one_line(uri));
                break;
            }
            return S_OK;
          })
          .Get(),
      &token);
}

// Unknown kinds, and helper kinds such as GPU or utility processes, all map to helper_exited,
// which view_recovery answers with none.
ViewProcessFailure failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return ViewProcessFailure::browser_exited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return ViewProcessFailure::page_exited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return ViewProcessFailure::page_unresponsive;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED: return ViewProcessFailure::frame_exited;
    default: return ViewProcessFailure::helper_exited;
  }
}

// Declared ahead because recovery from a browser-process failure calls it before its definition.
HRESULT start_view(const std::shared_ptr<Core>& core);

// A process of the webview failed: reload, say so with "Recharger", or make the view
// again (view_recovery decides).
void recover_from_failures(const std::shared_ptr<Core>& shared) {
  EventRegistrationToken token;
  shared->webview->add_ProcessFailed(
      callback<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [weak = std::weak_ptr(shared)](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            auto core = weak.lock();
            if (!core) return S_OK;
            COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
            if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            // The address shown when the process failed. It is empty when the source cannot be
            // read, in which case the window's first page is used.
            const std::string shown = core->source();
            const std::string first = std::string(kHostedPageOrigin) + core->host.page;
            switch (view_recovery(failure_of(kind), core->reloads_without_a_load)) {
              case ViewRecovery::recreate_view:
                core->host.event("view-process-failed " + core->host.label + " recreate");
                // The closed view's events no longer come; a new one goes where it was.
                core->resume_address = shown.empty() ? first : shown;
                // Not from inside the closed view's own event.
                core->host.post_to_ui([weak = std::weak_ptr(core)] {
                  auto again = weak.lock();
                  if (!again) return;
                  // The environment went with its main process: a new one on the same data.
                  if (again->options.renew_environment) {
                    // Only a non-null renewed environment replaces the old one. Otherwise
                    // start_view tries again with the old environment.
                    if (auto renewed = again->options.renew_environment()) again->options.environment = renewed;
                  }
                  // start_view's failure is logged only. A later failure of the controller itself
                  // is logged by its completion handler.
                  if (FAILED(start_view(again))) again->host.event("view-failed " + again->host.label);
                });
                break;
              case ViewRecovery::reload:
                core->host.event("view-process-failed " + core->host.label + " reload");
                // Counted before reloading. follow_loads resets it on the next successful load, so
                // with the limit at 2 the third failure in a row shows the failure page.
                ++core->reloads_without_a_load;
                core->webview->Reload();
                break;
              case ViewRecovery::show_failure_page:
                core->host.event("view-process-failed " + core->host.label + " page");
                // NavigateToString shows the page with no address of its own. Its link therefore
                // points back to the failed page, or to the first page when the failed address was
                // not http or https.
                core->webview->NavigateToString(wide_from_utf8(failure_page_html(shown, first)).c_str());
                break;
              case ViewRecovery::none: break;
            }
            return S_OK;
          })
          .Get(),
      &token);
}

void controller_ready(const std::shared_ptr<Core>& core, ICoreWebView2Controller* controller) {
  // Stores the new controller, then restores the bounds and visibility that View recorded while no
  // controller existed.
  core->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&core->webview)) || !core->webview) {
    core->host.event("view-failed " + core->host.label);
    return;
  }
  controller->put_Bounds(core->bounds);
  controller->put_IsVisible(core->visible ? TRUE : FALSE);
  // Each page script is wrapped so it runs only in documents of the hosted origin.
  for (const std::string& script : core->options.page_scripts) {
    core->webview->AddScriptToExecuteOnDocumentCreated(
        wide_from_utf8(script_for_origin_only(script, kHostedPageOrigin)).c_str(), nullptr);
  }
  // The developer tools only in a developer's build, never at a practice.
  Microsoft::WRL::ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(core->webview->get_Settings(&settings)) && settings)
    settings->put_AreDevToolsEnabled(kDeveloperTools ? TRUE : FALSE);
  // Handlers are registered before the first Navigate, so that load's resource requests, messages
  // and completion are all seen.
  serve_pages(core);
  take_messages(core);
  guard_frames(core);
  follow_loads(core);
  handle_new_windows(core);
  recover_from_failures(core);
  decide_server_certificates(core);
  // Downloads are taken over only when the host asked for it.
  if (core->host.download_handler) handle_downloads(core);
  // A resume address left by a browser-process failure is used once and cleared. Otherwise the
  // window's page on the hosted origin is loaded.
  const std::string first = std::exchange(core->resume_address, std::string());
  const std::string address = first.empty() ? std::string(kHostedPageOrigin) + core->host.page : first;
  core->webview->Navigate(wide_from_utf8(address).c_str());
  core->host.event("load-requested " + core->host.label);
}

HRESULT start_view(const std::shared_ptr<Core>& core) {
  // The old controller is closed before a new one is asked for. With the pointers reset, View
  // calls made during creation only record state.
  if (core->controller) core->controller->Close();
  core->controller.Reset();
  core->webview.Reset();
  // Scripts asked for meanwhile wait for the new view's first page.
  core->first_load_done = false;
  // Returns only whether creation started. The controller arrives later in the completion handler,
  // which does nothing if the Core is gone by then.
  return core->options.environment->CreateCoreWebView2Controller(
      core->host.window,
      callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [weak = std::weak_ptr(core)](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            auto created = weak.lock();
            if (!created) return S_OK;
            if (FAILED(result) || !controller) {
              created->host.event("view-failed " + created->host.label);
              return S_OK;
            }
            controller_ready(created, controller);
            return S_OK;
          })
          .Get());
}

// Holds the Core strongly while every handler holds it weakly, so destroying the View makes all
// later events do nothing.
class View final : public WindowView {
 public:
  explicit View(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~View() override {
    // The controller is closed on destruction, and the handlers then find the Core expired.
    if (core_->controller) core_->controller->Close();
  }

  void resize(const RECT& client) override {
    // The bounds are recorded even with no controller, so the controller made later gets them.
    core_->bounds = client;
    if (core_->controller) core_->controller->put_Bounds(client);
  }
  void set_visible(bool visible) override {
    // Recorded for the same reason as bounds: controller_ready applies it to a controller made
    // later.
    core_->visible = visible;
    if (core_->controller) core_->controller->put_IsVisible(visible ? TRUE : FALSE);
  }
  void moved() override {
    if (core_->controller) core_->controller->NotifyParentWindowPositionChanged();
  }
  void focus() override {
    if (core_->controller) core_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  void run_script(const std::string& script) override {
    // Until the first load of the current controller completes, scripts are queued in order, and
    // follow_loads runs them.
    if (!core_->webview || !core_->first_load_done) {
      core_->pending_scripts.push_back(script);
      return;
    }
    core_->execute(script);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

ViewFactory view_factory(ViewOptions options) {
  // Each call of the returned factory makes its own Core from a copy of the captured options.
  return
      [options = std::move(options)](const ViewHost& host) -> std::expected<std::unique_ptr<WindowView>, std::string> {
        auto core = std::make_shared<Core>();
        core->options = options;
        core->host = host;
        // A missing event sink becomes a no-op, so the handlers can call host.event without
        // checking.
        if (!core->host.event) core->host.event = [](const std::string&) {};
        ::GetClientRect(host.window, &core->bounds);
        // Only a failure to start creation is reported here. A later failure of the controller
        // shows up as a view-failed event instead.
        if (HRESULT started = start_view(core); FAILED(started))
          return std::unexpected(std::string("Vue WebView2 impossible : ") +
                                 win32::system_message(static_cast<DWORD>(started)));
        return std::make_unique<View>(std::move(core));
      };
}

}  // namespace molavestra::webview::webview2
