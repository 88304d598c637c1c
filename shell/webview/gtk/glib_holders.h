#pragma once
// Owners for GLib-family objects: each drops its object with that type's own
// function when it goes, so no path forgets an unref.

#include <glib-object.h>

#include <memory>

namespace molavestra::webview::gtk_backend {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

// Any GLib-family object released by `Free` (g_free, g_bytes_unref, ...).
template <typename T, auto Free>
using GLibPtr = std::unique_ptr<T, FreeWith<Free>>;

// One reference to a GObject.
template <typename T>
using GObjectPtr = GLibPtr<T, g_object_unref>;

using GCharPtr = GLibPtr<char, g_free>;
using GBytesPtr = GLibPtr<GBytes, g_bytes_unref>;
using GErrorPtr = GLibPtr<GError, g_error_free>;
using GVariantPtr = GLibPtr<GVariant, g_variant_unref>;

}  // namespace molavestra::webview::gtk_backend
