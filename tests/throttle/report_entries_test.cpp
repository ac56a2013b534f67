// The list-entry records of the throttle report have no defaults of their own
// and never appear in the default document; a zero entry of each is rendered
// here and its members checked against hand-written lists: names, order and
// the written form of each type (text "", integer 0, float 0.0, boolean
// false, optional null, list []).
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "throttle/report_json.h"

namespace korvel {
namespace {

using Lines = std::vector<std::string>;

// The member lines of the one object in the list `"key": [` that follows
// `anchor`, trimmed and without their commas.
Lines entry_members(const std::string& text, std::string_view anchor, std::string_view key) {
  const std::size_t from = text.find(anchor);
  // The key only matches when its bracket ends the line, so a list written empty as [] is passed
  // over and the next filled list of that name is taken. An empty anchor is found at 0 and
  // searches the whole text. A missing anchor gives npos, from which the second find also fails.
  const std::size_t at = text.find("\"" + std::string(key) + "\": [\n", from);
  // The failure comes back as a one-line list, so the caller's comparison fails and shows the key.
  // Going on with npos would make substr throw std::out_of_range instead.
  if (from == std::string::npos || at == std::string::npos) return {"<no list " + std::string(key) + ">"};
  std::istringstream in(text.substr(at));
  std::string line;
  std::getline(in, line);  // the list's key line
  Lines out;
  while (std::getline(in, line)) {
    // Needs a character other than a space on every line: on a blank one find_first_not_of gives
    // npos and substr throws.
    std::string t = line.substr(line.find_first_not_of(' '));
    // Stops at the first line that begins with a bracket. A member such as "evidence": [] begins
    // with its quote and does not stop the loop, but a filled nested list would, and the members
    // after it would be lost. Entries that hold one are therefore checked by whole blocks of text
    // in the second test.
    if (t.starts_with("]")) break;
    // The last member has no comma, so dropping it from the others gives all of them one form.
    // This comes before the brace test so that a "}," line would be left out as well.
    if (t.ends_with(",")) t.pop_back();
    if (t != "{" && t != "}") out.push_back(t);
  }
  return out;
}

// One row of the table: record only labels a failure, anchor and list are handed to entry_members,
// and members is the exact result expected, in order.
struct EntryCase {
  const char* record;
  std::string_view anchor;
  std::string_view list;
  Lines members;
};

// Starts from the default report and puts a single entry in each list that a test here reads. One
// is the limit, because entry_members drops the braces and would run the members of two entries
// together.
std::string report_with_one_of_each_entry() {
  ThrottleReport r = default_throttle_report();
  r.environment.competing_processes.emplace_back();
  r.targets.emplace_back();
  r.verdicts.emplace_back();
  r.notes.emplace_back();
  // Must stay a reference: entries added to a copy would not reach the report that is serialized
  // below.
  ReportModules& m = r.modules;
  m.m1_baseline.targets.emplace_back();
  m.m2_single_flow.emplace_back();
  // emplace_back returns the entry it has just made, so the point goes inside that same scaling
  // result. The hop is put inside its trace in the same way.
  m.m3_flow_scaling.emplace_back().points.emplace_back();
  m.m5_burst_bucket.emplace_back();
  m.m6_policing_shaping.emplace_back();
  m.m7_protocol_port.emplace_back();
  m.m8_time_volume_upload.samples.emplace_back();
  m.m10_local_vs_intl.traces.emplace_back().hops.emplace_back();
  return serialize_throttle_report(r);
}

// Compares whole vectors, so a member that is added, missing, renamed, moved or written in another
// form fails its row.
TEST(ThrottleReportEntries, MembersInDeclaredOrderWithTheFormsOfTheirTypes) {
  const std::string text = report_with_one_of_each_entry();
  // The anchor tells apart lists that share a key: "targets" after "environment" is the report's
  // own list, while after "m1_baseline" it is the baseline's. Rows with an empty anchor take the
  // first filled list of that name in the document.
  const EntryCase cases[] = {
      {"CompetingProcess", "\"environment\"", "competing_processes",
       {R"("process": "")", R"("interface": "")", R"("state": "")", R"("bytes_in": 0)", R"("bytes_out": 0)"}},
      {"ReportTarget", "\"environment\"", "targets",
       {R"("id": "")", R"("url": "")", R"("host": "")", R"("ip": "")", R"("group": "")", R"("label": "")",
        R"("status_code": 0)", R"("supports_range": false)", R"("content_length": null)", R"("tls_ok": false)",
        R"("country": "")", R"("asn": "")", R"("asn_org": "")", R"("locality": "")", R"("alt_port": null)",
        R"("http_url": null)", R"("supports_upload": false)", R"("sni_probe_allowed": false)",
        R"("sni_alt_host": null)"}},
      {"ReportVerdict", "", "verdicts",
       {R"("verdict_class": "")", R"("confidence": 0.0)", R"("summary": "")", R"("evidence": [])"}},
      {"ReportNote", "", "notes",
       {R"("code": "")", R"("title": "")", R"("text": "")", R"("recommendations": [])"}},
      {"BaselineTarget", "\"m1_baseline\"", "targets",
       {R"("target_id": "")", R"("host": "")", R"("ip": "")", R"("dns_ms": 0.0)", R"("tcp_connect_ms": 0.0)",
        R"("rtt_min_ms": 0.0)", R"("rtt_avg_ms": 0.0)", R"("rtt_max_ms": 0.0)", R"("jitter_ms": 0.0)",
        R"("loss_pct": 0.0)", R"("path_mtu": 0)"}},
      {"SingleFlowResult", "", "m2_single_flow",
       {R"("target_id": "")", R"("host": "")", R"("locality": "")", R"("duration_sec": 0.0)",
        R"("sample_interval_sec": 0.0)", R"("total_bytes": 0)", R"("avg_bps": 0.0)", R"("peak_bps": 0.0)",
        R"("sustained_bps": 0.0)", R"("supports_range": false)", R"("samples_bps": [])"}},
      {"ScalingPoint", "", "points",
       {R"("connections": 0)", R"("aggregate_bps": 0.0)", R"("per_flow_bps": 0.0)", R"("duration_sec": 0.0)",
        R"("bytes_transferred": 0)"}},
      {"BurstBucketResult", "", "m5_burst_bucket",
       {R"("target_id": "")", R"("host": "")", R"("initial_burst_bps": 0.0)", R"("burst_duration_sec": 0.0)",
        R"("sustained_bps": 0.0)", R"("burst_to_sustained_ratio": 0.0)", R"("estimated_bucket_bytes": 0)",
        R"("drop_shape": "")", R"("refill_30s_burst_bps": null)", R"("refill_120s_burst_bps": null)",
        R"("refill_30s_ratio": null)", R"("refill_120s_ratio": null)"}},
      {"PolicingShapingResult", "", "m6_policing_shaping",
       {R"("target_id": "")", R"("host": "")", R"("idle_rtt_ms": 0.0)", R"("loaded_rtt_ms": 0.0)",
        R"("rtt_inflation_ms": 0.0)", R"("rtt_inflation_ratio": 0.0)", R"("tcp_packets_sent_delta": 0)",
        R"("tcp_retransmits_delta": 0)", R"("retransmit_rate_pct": 0.0)", R"("connection_resets": 0)",
        R"("throughput_cov": 0.0)", R"("mechanism_hint": "")"}},
      {"ProtocolPortResult", "", "m7_protocol_port",
       {R"("host": "")", R"("http1_1_bps": null)", R"("http2_bps": null)", R"("http3_bps": null)",
        R"("http3_status": "")", R"("https_bps": null)", R"("http_plain_bps": null)", R"("port_443_bps": null)",
        R"("alt_port": null)", R"("alt_port_bps": null)", R"("ipv4_bps": null)", R"("ipv6_bps": null)",
        R"("sni_default_bps": null)", R"("sni_alt_bps": null)", R"("sni_label": "")"}},
      {"TimeSample", "", "samples",
       {R"("timestamp": "")", R"("epoch": 0.0)", R"("hour": 0)", R"("is_weekend": false)", R"("interface": "")",
        R"("ssid": "")", R"("network_id": "")", R"("source": "")", R"("target_group": "")", R"("host": "")",
        R"("download_bps": 0.0)", R"("upload_bps": 0.0)", R"("rtt_ms": 0.0)", R"("bytes_used": 0)",
        R"("series_bps": [])"}},
      {"TraceHop", "", "hops",
       {R"("hop": 0)", R"("ip": "")", R"("rtt_ms": null)", R"("asn": "")", R"("country": "")"}},
  };
  // EXPECT rather than ASSERT lets the remaining records be checked after one fails, and the
  // record name says which row it was.
  for (const EntryCase& c : cases) EXPECT_EQ(entry_members(text, c.anchor, c.list), c.members) << c.record;
}

// FlowScalingResult and RouteTrace hold a nested list entry; their own
// members are checked around it.
TEST(ThrottleReportEntries, EntriesWithNestedEntries) {
  const std::string text = report_with_one_of_each_entry();
  // Runs from the module's key to the opening brace of its point. The spaces are part of the
  // check, two for each level: 4 for the key, 6 for the entry, 8 for its members and 10 for the
  // point.
  const std::string scaling =
      "    \"m3_flow_scaling\": [\n"
      "      {\n"
      "        \"target_id\": \"\",\n"
      "        \"host\": \"\",\n"
      "        \"locality\": \"\",\n"
      "        \"supports_range\": false,\n"
      "        \"points\": [\n"
      "          {\n";
  // Picks up after the point's members, which the ScalingPoint row covers. It shows that members
  // can follow a nested list, that the last one has no comma, and that the next module comes
  // straight after.
  const std::string scaling_tail =
      "          }\n"
      "        ],\n"
      "        \"scaling_ratio_16_to_1\": 0.0,\n"
      "        \"scaling_ratio_4_to_1\": 0.0\n"
      "      }\n"
      "    ],\n"
      "    \"m4_destination_independence\": {\n";
  EXPECT_NE(text.find(scaling), std::string::npos);
  EXPECT_NE(text.find(scaling_tail), std::string::npos);
  // Here the list is a member of its module rather than the module itself, so everything sits one
  // level deeper than in the scaling block: 6 spaces for the key, 10 for the members, 12 for the
  // hop's brace.
  const std::string trace =
      "      \"traces\": [\n"
      "        {\n"
      "          \"target_id\": \"\",\n"
      "          \"host\": \"\",\n"
      "          \"dest_ip\": \"\",\n"
      "          \"dest_asn\": \"\",\n"
      "          \"dest_country\": \"\",\n"
      "          \"locality\": \"\",\n"
      "          \"throughput_1_bps\": 0.0,\n"
      "          \"throughput_16_bps\": 0.0,\n"
      "          \"rtt_ms\": 0.0,\n"
      "          \"hops\": [\n"
      "            {\n";
  // An empty list stays on its key's line. The module's own brace has no comma because it is the
  // last one, and the "}," after it closes the modules object.
  const std::string trace_tail =
      "            }\n"
      "          ],\n"
      "          \"upstream_asns\": []\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  },\n";
  EXPECT_NE(text.find(trace), std::string::npos);
  EXPECT_NE(text.find(trace_tail), std::string::npos);
}

}  // namespace
}  // namespace korvel
