// The throttle report as one pretty-printed JSON document: every record an
// object with its fields in declared order, the environment written a second
// time as the modules object's first member "m0_sanity". Nothing here fails.
#pragma once

#include <string>
#include <string_view>

#include "throttle/pretty_json.h"
#include "throttle/report.h"

namespace korvel {

// The whole document, without a final line break.
std::string serialize_throttle_report(const ThrottleReport& report);

// One member `name` of the open object, holding the environment.
void serialize_report_environment(PrettyJsonWriter& out, std::string_view name, const ReportEnvironment& environment);

// The value of the "modules" member: "m0_sanity" from the environment, then
// the ten module records.
void serialize_report_modules(PrettyJsonWriter& out, const ReportEnvironment& environment,
                              const ReportModules& modules);

}  // namespace korvel
