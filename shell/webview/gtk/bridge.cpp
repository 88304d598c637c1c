// The bridge: messages from embedded pages to named native commands and back.
//
// The native handler follows the committed page: any other page than an embedded one
// finds no handler at all, so whatever it posts fails inside its own web process and
// never reaches the UI thread. (WebKit turns every message into work on the UI
// thread, answered or not: a page posting in a loop would otherwise keep that thread
// busy and the tray menu unopenable.) An embedded page may run its first scripts
// before the handler is back; bridge.js waits for it.

#include "webview/bridge_protocol.h"
#include "webview/gtk/gtk_shell_impl.h"

#include <memory>
#include <utility>
#include <variant>

namespace molavestra::webview::gtk_backend {

namespace {

// A message waiting for its answer. The reply may be answered, or dropped, from any
// thread; WebKit objects are released on the UI thread.
struct PendingReply {
  GObjectPtr<JSCContext> context;
  GLibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;  // dropped first
};

std::shared_ptr<PendingReply> keep_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{
      GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
      GLibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>(webkit_script_message_reply_ref(reply))};
  return std::shared_ptr<PendingReply>(pending, [](PendingReply* p) { post_main([p] { delete p; }); });
}

void send_reply(const PendingReply& pending, const BridgeAnswer& answer) {
  std::string json = bridge_answer_json(answer);
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(pending.context.get(), json.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

// Answers at once: no copy of the message, nothing kept.
void answer_now(JSCValue* value, WebKitScriptMessageReply* reply, const BridgeAnswer& answer) {
  const std::string json = bridge_answer_json(answer);
  GObjectPtr<JSCValue> answer_value(jsc_value_new_from_json(jsc_value_get_context(value), json.c_str()));
  webkit_script_message_reply_return_value(reply, answer_value.get());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkWindowShell::Impl* self = window->impl;

  // The message carries no sender frame: trust it only while the view shows (and
  // has committed to) an embedded page. Subframes from other origins are refused
  // by on_decide_policy. Another page's message is not even read.
  const char* current = webkit_web_view_get_uri(window->view);
  const bool embedded = current && is_embedded_page_uri(current) && is_embedded_page_uri(window->committed_uri);
  BridgeMessage message = BadMessage{"not read"};
  if (embedded) {
    GCharPtr json(jsc_value_to_json(value, 0));
    message = parse_bridge_message(json ? json.get() : "");
  }

  BridgeRoute route = route_bridge_message(embedded, message, window->label, self->handlers.takes_commands());
  if (auto* command = std::get_if<RunCommand>(&route)) {
    if (!std::exchange(window->message_marked, true)) self->mark("first-message " + window->label);
    self->event(command->event);
    std::shared_ptr<PendingReply> pending = keep_reply(value, reply);
    self->handlers.run_command(command->name, command->args, [pending](BridgeAnswer answer) {
      post_main([pending, answer = std::move(answer)] { send_reply(*pending, answer); });
    });
  } else if (auto* open = std::get_if<OpenAddress>(&route)) {
    if (self->handlers.open_address) self->handlers.open_address(open->address);
    answer_now(value, reply, std::string("null"));
  } else {
    answer_now(value, reply, std::get<AnswerNow>(route).answer);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  // A frame inside an embedded page may only hold another embedded page.
  if (!is_embedded_page_uri(window->committed_uri)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && is_embedded_page_uri(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

bool set_bridge(Window& window, bool on) {
  if (on == window.bridge_on) return true;
  const std::string name(kBridgeHandlerName);
  if (on) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(window.content.get(), name.c_str(),
                                                                                nullptr)) {
      return false;
    }
  } else {
    webkit_user_content_manager_unregister_script_message_handler(window.content.get(), name.c_str());
  }
  window.bridge_on = on;
  return true;
}

void connect_bridge(Window& window) {
  const std::string message_signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(window.content.get(), message_signal.c_str(), G_CALLBACK(&on_message), &window);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(&on_decide_policy), &window);
}

}  // namespace molavestra::webview::gtk_backend
