// Owners of what the library's C types hand out, in one place: the
// descriptor owner (OwnedFd, from libgyrant_internal's gyrant-owned-fd.h,
// whose close is close_fd's), and the std::unique_ptr deleters of the C free
// functions. Code in ports/ and protocol/ (and the in-tree targets that use
// the library's internal headers) takes its owners from here rather than
// writing a deleter of its own, so that no early return leaves a bare close
// or free behind. The GObject types' g_autoptr cleanups stay in their public
// headers, where hosts find them. C++ only.
#pragma once

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>
#include <gyrant-ports/ptz-port.h>

#include <glib-object.h>

#include <gyrant-owned-fd.h>

#include <memory>

namespace gyrant {

struct ArrayFree {
  void operator()(GArray *array) const
  {
    g_array_free(array, TRUE);
  }
};
// A byte array with its data.
using ArrayPtr = std::unique_ptr<GArray, ArrayFree>;

struct ConfigFree {
  void operator()(PTZPortConfig *config) const
  {
    ptz_port_config_deallocate(config);
  }
};
using ConfigPtr = std::unique_ptr<PTZPortConfig, ConfigFree>;

struct ObjectUnref {
  void operator()(gpointer object) const
  {
    g_object_unref(object);
  }
};
// One reference on a GObject.
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

} // namespace gyrant
