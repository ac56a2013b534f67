// The default throttle report: its figures, and that every call builds a new,
// unshared record.
#include <gtest/gtest.h>

#include "throttle/report.h"

namespace korvel {
namespace {

// Literal values are repeated here on purpose: a default changed in the code has to be changed
// here as well.
TEST(DefaultThrottleReport, HeadAndBudget) {
  const ThrottleReport r = default_throttle_report();
  EXPECT_EQ(r.schema_version, "1.0");
  EXPECT_EQ(r.run_id, "");
  EXPECT_EQ(r.mode, "quick");
  EXPECT_EQ(r.isp, "Unknown ISP");
  // An unknown plan is an absent value, not 0.0, so it can be told from a real figure.
  EXPECT_FALSE(r.plan_mbps.has_value());
  EXPECT_EQ(r.timestamp, "");
  // 300 MiB: 300 x 1024 x 1024 = 314572800.
  EXPECT_EQ(r.budget.limit_bytes, 314572800);
  EXPECT_EQ(r.budget.planned_worst_case_bytes, 0);
  EXPECT_EQ(r.budget.actual_used_bytes, 0);
  EXPECT_FALSE(r.budget.exceeded);
  EXPECT_TRUE(r.targets.empty());
  EXPECT_TRUE(r.verdicts.empty());
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(r.time_of_day_status, "insufficient time data");
  EXPECT_TRUE(r.next_best_hours.empty());
  EXPECT_EQ(r.primary_evidence_mode, "paired_same_moment");
}

TEST(DefaultThrottleReport, Environment) {
  const ReportEnvironment e = default_throttle_report().environment;
  EXPECT_EQ(e.loopback_bps, 0.0);
  // The default flag is true beside a speed of 0.0, so it does not follow from that figure.
  EXPECT_TRUE(e.loopback_ok);
  EXPECT_EQ(e.active_interface, "en0");
  EXPECT_EQ(e.interface_type, "Ethernet");
  EXPECT_EQ(e.ssid, "");
  EXPECT_FALSE(e.wifi_link_mbps.has_value());
  EXPECT_FALSE(e.vpn_or_tunnel_active);
  EXPECT_FALSE(e.on_battery);
  EXPECT_FALSE(e.contaminated);
  EXPECT_TRUE(e.tunnel_interfaces.empty());
  EXPECT_TRUE(e.competing_processes.empty());
  EXPECT_TRUE(e.warnings.empty());
}

TEST(DefaultThrottleReport, ProfileAndEvidence) {
  const ThrottleReport r = default_throttle_report();
  // Refers into r, which must therefore be a named report that outlives it.
  const RecommendedProfile& p = r.recommended_profile;
  EXPECT_EQ(p.source, "throttle-probe");
  EXPECT_EQ(p.domestic_connections, 16);
  EXPECT_EQ(p.international_connections, 8);
  EXPECT_EQ(p.default_connections, 16);
  EXPECT_EQ(p.recycle_interval_sec, 15.0);
  EXPECT_TRUE(p.use_mirrors);
  EXPECT_FALSE(p.try_http3);
  EXPECT_FALSE(p.try_tunnel);
  EXPECT_EQ(p.ip_family, "auto");
  EXPECT_EQ(p.recovery_action, "tier2_pause_unpause");
  EXPECT_TRUE(p.explanation.empty());
  EXPECT_EQ(r.isp_evidence_summary.isp, "Unknown ISP");
  // Compares with a summary built on its own, so the "Unknown ISP" above is the type's own
  // default, and the report must not set any compared field differently.
  EXPECT_EQ(r.isp_evidence_summary, IspEvidenceSummary{});
  EXPECT_TRUE(r.isp_evidence_summary.neutral_questions.empty());
}

// The ratios that start at 1.0 are independence_ratio, session_drift_ratio and asymmetry_ratio.
// The other values checked are zero, empty or absent.
TEST(DefaultThrottleReport, ModulesHoldOnlyTheThreeUnitRatios) {
  const ReportModules m = default_throttle_report().modules;
  EXPECT_TRUE(m.m1_baseline.resolver_dns_ms.empty());
  EXPECT_TRUE(m.m1_baseline.targets.empty());
  EXPECT_TRUE(m.m2_single_flow.empty());
  EXPECT_TRUE(m.m3_flow_scaling.empty());
  EXPECT_TRUE(m.m5_burst_bucket.empty());
  EXPECT_TRUE(m.m6_policing_shaping.empty());
  EXPECT_TRUE(m.m7_protocol_port.empty());

  const DestinationIndependence& m4 = m.m4_destination_independence;
  EXPECT_EQ(m4.host_a, "");
  EXPECT_EQ(m4.host_b, "");
  EXPECT_EQ(m4.independence_ratio, 1.0);
  // These are plain numbers, so an unmeasured speed reads 0.0 and cannot be told from a measured
  // zero, unlike the optional figures of m9 and m10 below.
  for (double v : {m4.solo_a_bps, m4.solo_b_bps, m4.concurrent_a_bps, m4.concurrent_b_bps, m4.concurrent_total_bps})
    EXPECT_EQ(v, 0.0);

  const TimeVolumeUpload& m8 = m.m8_time_volume_upload;
  EXPECT_EQ(m8.session_drift_ratio, 1.0);
  EXPECT_EQ(m8.asymmetry_ratio, 1.0);
  for (double v : {m8.session_start_probe_bps, m8.session_end_probe_bps, m8.volume_pre_step_bps,
                   m8.volume_post_step_bps, m8.download_bps, m8.upload_bps})
    EXPECT_EQ(v, 0.0);
  EXPECT_EQ(m8.volume_tested_bytes, 0);
  EXPECT_FALSE(m8.volume_step_down_at_bytes.has_value());
  EXPECT_TRUE(m8.samples.empty());

  const GroundTruth& m9 = m.m9_ground_truth;
  EXPECT_FALSE(m9.proxy_url_redacted.has_value());
  // A braced list in a range-for needs one element type, so a member whose type is changed has to
  // move to a check of its own.
  for (const auto& v : {m9.direct_1_bps, m9.proxy_1_bps, m9.direct_16_bps, m9.proxy_16_bps, m9.proxy_speedup_ratio,
                        m9.own_server_random_bps, m9.own_server_video_bps, m9.udp_echo_loss_pct})
    EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(m9.own_server_port_sweep.empty());

  const LocalVsIntl& m10 = m.m10_local_vs_intl;
  for (const auto& v : {m10.domestic_median_bps, m10.international_median_bps, m10.isp_cached_median_bps,
                        m10.domestic_16_bps, m10.international_16_bps, m10.isp_cached_16_bps})
    EXPECT_FALSE(v.has_value());
  EXPECT_FALSE(m10.shared_slow_upstream_asn.has_value());
  EXPECT_TRUE(m10.fast_international_asns.empty());
  EXPECT_TRUE(m10.slow_international_asns.empty());
  EXPECT_TRUE(m10.traces.empty());
}

// Changes a list, a map and a text of one report after a second was built, and expects the second
// to be untouched.
TEST(DefaultThrottleReport, CallsShareNothing) {
  ThrottleReport a = default_throttle_report();
  const ThrottleReport b = default_throttle_report();
  // Shows that both start out equal, so the later checks mean something. This works only while no
  // default is NaN, which is not equal to itself.
  EXPECT_EQ(a, b);
  a.environment.warnings.push_back("busy");
  a.modules.m9_ground_truth.own_server_port_sweep["443"] = 1.0;
  a.isp = "Other";
  EXPECT_TRUE(b.environment.warnings.empty());
  EXPECT_TRUE(b.modules.m9_ground_truth.own_server_port_sweep.empty());
  EXPECT_EQ(b.isp_evidence_summary.isp, "Unknown ISP");
  // A third report, built after the changes to a, still equals b, so the changes did not reach
  // anything that later calls start from.
  EXPECT_EQ(default_throttle_report(), b);
}

}  // namespace
}  // namespace korvel
