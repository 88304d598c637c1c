#pragma once
// What the toolkit-independent logic needs from the window shell. The GTK program
// implements these; tests use fakes. Implementations may be called from any thread
// and must hop to the UI thread themselves.

#include <string>
#include <string_view>

namespace molavestra {

class WindowScripts {
 public:
  virtual ~WindowScripts() = default;
  // Runs `script` in the page of the window labelled `label`. False when there is
  // no such window (or the request could not be delivered); callers ignore it.
  virtual bool run_script(std::string_view label, std::string script) = 0;
};

class ApplicationExit {
 public:
  virtual ~ApplicationExit() = default;
  // Asks the event loop to end the program with `code`. False when the request
  // could not be delivered.
  virtual bool request_exit(int code) = 0;
};

}  // namespace molavestra
