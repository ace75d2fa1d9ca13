// The values a published property takes: marks on the property's
// GParamSpec, and the check that the D-Bus property bridge makes with
// them.

#include "gyrant-property-values.h"

#include <string>

namespace {

struct IntValues {
  const gint *values;
  gsize count;
};

GQuark enum_names_quark()
{
  return g_quark_from_static_string("gyrant-property-enum-names");
}

GQuark int_values_quark()
{
  return g_quark_from_static_string("gyrant-property-int-values");
}

std::string enum_names(GType enum_type)
{
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(enum_type));
  std::string names;
  for (guint i = 0; i < enum_class->n_values; i++) {
    if (!names.empty())
      names += ", ";
    names += enum_class->values[i].value_name;
  }
  return names;
}

bool is_enum_name(GType enum_type, const gchar *name)
{
  if (name == nullptr)
    return false;
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(enum_type));
  return g_enum_get_value_by_name(enum_class, name) != nullptr;
}

std::string int_list(const IntValues &set)
{
  std::string list;
  for (gsize i = 0; i < set.count; i++) {
    if (!list.empty())
      list += ", ";
    list += std::to_string(set.values[i]);
  }
  return list;
}

bool is_in(const IntValues &set, gint value)
{
  for (gsize i = 0; i < set.count; i++)
    if (set.values[i] == value)
      return true;
  return false;
}

// What an unmarked param spec takes, as far as it can be said in words.
std::string range_of(GParamSpec *pspec)
{
  if (G_IS_PARAM_SPEC_INT(pspec)) {
    auto *spec = G_PARAM_SPEC_INT(pspec);
    return std::to_string(spec->minimum) + " to " + std::to_string(spec->maximum);
  }
  return std::string("a value of type ") + g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec));
}

bool within_param_spec(GParamSpec *pspec, const GValue *value)
{
  GValue copy = G_VALUE_INIT;
  g_value_init(&copy, G_VALUE_TYPE(value));
  g_value_copy(value, &copy);
  // Validation changes a value the param spec does not allow.
  const bool changed = g_param_value_validate(pspec, &copy);
  g_value_unset(&copy);
  return !changed;
}

} // namespace

extern "C" void gyrant_property_takes_enum_names(GParamSpec *pspec, GType enum_type)
{
  g_return_if_fail(G_IS_PARAM_SPEC_STRING(pspec));
  g_return_if_fail(G_TYPE_IS_ENUM(enum_type));
  g_param_spec_set_qdata(pspec, enum_names_quark(), GSIZE_TO_POINTER(enum_type));
}

extern "C" void gyrant_property_takes_ints(GParamSpec *pspec, const gint *values, gsize count)
{
  g_return_if_fail(G_IS_PARAM_SPEC_INT(pspec));
  g_return_if_fail(values != nullptr && count > 0);
  g_param_spec_set_qdata_full(pspec, int_values_quark(), new IntValues{values, count},
                              [](gpointer data) { delete static_cast<IntValues *>(data); });
}

extern "C" gboolean gyrant_property_value_taken(GParamSpec *pspec, const GValue *value, gchar **what)
{
  std::string takes;
  bool taken = within_param_spec(pspec, value);
  const auto enum_type = static_cast<GType>(GPOINTER_TO_SIZE(g_param_spec_get_qdata(pspec, enum_names_quark())));
  const auto *ints = static_cast<const IntValues *>(g_param_spec_get_qdata(pspec, int_values_quark()));
  if (enum_type != 0 && G_VALUE_HOLDS_STRING(value)) {
    taken = taken && is_enum_name(enum_type, g_value_get_string(value));
    takes = "one of " + enum_names(enum_type);
  } else if (ints != nullptr && G_VALUE_HOLDS_INT(value)) {
    taken = taken && is_in(*ints, g_value_get_int(value));
    takes = "one of " + int_list(*ints);
  } else {
    takes = range_of(pspec);
  }
  if (!taken && what != nullptr)
    *what = g_strdup(takes.c_str());
  return taken;
}
