/*
 * Writes doctor report rows as nested JSON objects, each through a callback that fills the inner
 * writer. Keys are spelled out by hand here, so a field added to a row's declaration does not
 * appear in this output until it is added here too.
 */
#include "events/doctor_rows.h"

namespace korvel {

void write_tool_row_field(ObjectWriter& w, std::string_view key, const ToolRow& row) {
  w.write_object_field(key, [&](ObjectWriter& o) {
    o.write_bool_field("available", row.available);
    o.write_opt_str_field("path", row.path);
    o.write_str_field("fix", row.fix);
  });
}

void write_auth_row_field(ObjectWriter& w, std::string_view key, const AuthRow& row) {
  w.write_object_field(key, [&](ObjectWriter& o) {
    o.write_str_field("service", row.service);
    o.write_str_field("label", row.label);
    o.write_bool_field("configured", row.configured);
    o.write_str_field("source", row.source);
  });
}

void write_fix_row_field(ObjectWriter& w, std::string_view key, const ComponentRow& row) {
  w.write_object_field(key, [&](ObjectWriter& o) {
    o.write_str_field("status", row.status);
    o.write_str_field("detail", row.detail);
    o.write_opt_str_field("fix", row.fix);
  });
}

void write_macos_utilities_field(ObjectWriter& w, std::string_view key, const UtilitiesRow& row) {
  w.write_object_field(key, [&](ObjectWriter& o) {
    // Each tool goes to the inner writer o, not w, which nests it one level deeper: the caffeinate
    // object sits inside the object under key.
    write_tool_row_field(o, "caffeinate", row.caffeinate);
    write_tool_row_field(o, "scutil", row.scutil);
    write_tool_row_field(o, "pmset", row.pmset);
    write_tool_row_field(o, "security", row.security);
    write_tool_row_field(o, "codesign", row.codesign);
    write_tool_row_field(o, "spctl", row.spctl);
    write_tool_row_field(o, "xattr", row.xattr);
  });
}

}  // namespace korvel
